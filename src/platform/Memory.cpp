#include "platform/Memory.h"

#include <malloc.h>

void UseFewMallocArenas() { mallopt(M_ARENA_MAX, 2); }

void ReturnFreeMemory() { malloc_trim(0); }
