// A literal block decoder: the decoding steps one by one, one byte at a time, with the same
// guards and the same verdicts as archive::DecodeBlock. Slow on purpose; the fast decoder must
// agree with it on every input.
#ifndef QV_TESTS_REFERENCE_REFERENCE_DECODER_H
#define QV_TESTS_REFERENCE_REFERENCE_DECODER_H

#include <cstdint>

#include "archive/decoder.h"

namespace reference {

uint16_t DecodeBlock(const uint8_t* input, uint16_t length, uint8_t flags, int32_t originalSize,
                     int32_t& produced, uint8_t* work, archive::BlockFault* fault = nullptr);

void CarryHistory(uint8_t* work);

}  // namespace reference

#endif  // QV_TESTS_REFERENCE_REFERENCE_DECODER_H
