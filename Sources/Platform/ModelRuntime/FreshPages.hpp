#pragma once

#include <cstddef>

namespace sonalith::ml {

// Maps the whole pages inside [memory, memory + bytes) writable at once, ahead of their first
// write. Fresh memory is otherwise mapped one 4 KB page per fault, and under a virtual machine
// each fault is an exit costing microseconds: a 4 MB cache first written element by element paid
// about a thousand of them. Asking the system for the range in one call maps the same pages
// without the faults. Memory that is mapped already is left as it is; nothing is mapped beyond
// what the caller is about to write. Best effort: where the system does not offer this, the
// pages are mapped on first touch as before.
void mapForWriting(void* memory, size_t bytes);

// Buffers below this size are left to fault in: the call would cost more than their faults.
inline constexpr size_t minMappedAheadBytes = size_t{1} << 16;

// Hands the whole pages inside [memory, memory + bytes) back to the system, for memory in a
// private read-only mapping of a file only: a dropped page is read from the file again if it is
// touched later, where dropped anonymous memory would read back as zeros.
void dropFilePages(const void* memory, size_t bytes);

}  // namespace sonalith::ml
