// Decoding of a good read answer into the register image (the caller holds the image mutex).
#ifndef TALVEK_DECODE_H
#define TALVEK_DECODE_H

#include "image/register_image.h"
#include "talvek_cpu.h"

// Stores the answer's words, four characters each from head.dataOffset on, low byte first:
// into the area of head.var.regType (single-station) or one station block per word.
// `available` is the number of readable bytes at `bytes`; words whose characters lie outside
// them, or outside the area, are not stored. In station mode creating a block may throw
// std::bad_alloc; the words stored before it stay stored.
void DecodeResponse(const RequestEntry& head, const char* bytes, int available,
                    bool perVarStation, RegisterImage& image);

#endif
