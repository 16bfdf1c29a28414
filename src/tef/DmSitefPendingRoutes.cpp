// Routes whose work is not part of this build yet. Each answers with an error so that a front
// end never takes an unbuilt route for a success; a handler moves to its own file when it is built.
#include "tef/DmSitef.h"

