#pragma once
// How the process's heap holds memory. A service with a thread per connection would otherwise
// get a malloc arena per thread, each keeping what its connection once used.
//
//   UseFewMallocArenas();   // once at start, before the threads
//   ReturnFreeMemory();     // after a burst of frees (connections ended)
//   ReleaseUnusedStack();   // in a thread about to wait long after deep calls

// Keeps the heap to two arenas, so that memory freed by one connection serves the next.
void UseFewMallocArenas();

// Gives the free pages of the heap back to the system.
void ReturnFreeMemory();

// Gives back the pages of the calling thread's stack below the caller's frame, which deep calls
// (a TLS handshake) left resident; a later deep call takes them again.
void ReleaseUnusedStack();
