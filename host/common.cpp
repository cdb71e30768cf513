// SPDX-License-Identifier: MIT
// Services that every backend shares: the pending I/O error and the text of the fatal report.
#include "host/host.h"

namespace host {

uint16_t PendingIoError = 0;

uint16_t TakeIoError() {
    uint16_t code = PendingIoError;
    PendingIoError = 0;
    return code;
}

namespace {

// Writes `value` into the `width` characters that end at `last`, right-aligned; digits the value
// does not reach keep the '0' already there.
void PutNumber(char* last, uint32_t value, uint32_t base, int width) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < width && value != 0; ++i) {
        *(last - i) = digits[value % base];
        value /= base;
    }
}

}  // namespace

void FormatRuntimeError(char* text, uint16_t code, uint32_t place) {
    static const char pattern[] = "Runtime error 000 at 0000:0000.";
    static_assert(sizeof(pattern) <= RuntimeErrorTextSize, "report must fit its buffer");
    for (uint32_t i = 0; i < sizeof(pattern); ++i) text[i] = pattern[i];
    PutNumber(text + 16, code & 0xFFu, 10, 3);
    PutNumber(text + 24, place >> 16, 16, 4);
    PutNumber(text + 29, place & 0xFFFFu, 16, 4);
}

}  // namespace host
