// Reading a fuzz input as a small image and its settings.
#ifndef HLSFILTER_TESTS_FUZZ_INPUT_H
#define HLSFILTER_TESTS_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }

    // Often one of the 32-bit extremes or a value near the usual range.
    int32_t Adjustment()
    {
        switch (Byte() % 4) {
        case 0: return INT32_MIN + Byte();
        case 1: return INT32_MAX - Byte();
        case 2: return int32_t(int8_t(Byte())) * 4;
        default: {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
            return int32_t(v);
        }
        }
    }

    // Fills the buffer with the remaining bytes, repeated.
    void Fill(uint8_t* out, size_t length)
    {
        const size_t left = size_ - offset_;
        for (size_t i = 0; i < length; ++i) out[i] = left ? data_[offset_ + i % left] : uint8_t(i);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

#endif
