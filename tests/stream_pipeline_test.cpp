// The band pipeline between a reader and a writer: every band in order,
// and a failure on either side ends the run with that failure, without
// waiting on the other side.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream_pipeline.h"

namespace {

// Rows whose bytes are their row numbers; fails at band `failAt`.
class CountingReader : public RowReader {
public:
    CountingReader(uint32_t width, uint32_t height, int failAt) : failAt_(failAt)
    {
        head_.width = width;
        head_.height = height;
    }
    void Read(const RowBand& band) override
    {
        if (bands++ == failAt_) throw FileError("in.png: corrupt PNG: bad row");
        const size_t stride = size_t(RowStride(head_.width));
        for (uint32_t r = 0; r < band.rows; ++r) {
            for (size_t i = 0; i < 3 * size_t(head_.width); ++i) band.bgr[r * stride + i] = uint8_t(band.firstRow + r);
        }
    }
    void Finish() override { finished = true; }
    uint64_t Memory() const override { return 0; }

    std::atomic<int> bands{0};
    std::atomic<bool> finished{false};

private:
    int failAt_;
};

class CheckingWriter : public RowWriter {
public:
    CheckingWriter(uint32_t width, int failAt) : width_(width), failAt_(failAt) {}
    void Write(const RowBand& band) override
    {
        if (int(firstRows.size()) == failAt_) throw FileError("out.png: cannot write PNG data");
        firstRows.push_back(band.firstRow);
        const size_t stride = size_t(RowStride(width_));
        for (uint32_t r = 0; r < band.rows; ++r) {
            // The transform below adds one to every byte.
            if (band.bgr[r * stride] != uint8_t(band.firstRow + r + 1)) rowsRight = false;
        }
    }
    void Finish() override { finished = true; }
    uint64_t Memory() const override { return 0; }

    std::vector<uint32_t> firstRows;
    bool rowsRight = true;
    bool finished = false;

private:
    uint32_t width_;
    int failAt_;
};

const uint32_t kWidth = 100, kHeight = 20000;  // 8 bands on 2 threads
const BandTransform kAddOne = [](uint32_t width, const RowBand& band) {
    const size_t stride = size_t(RowStride(width));
    for (uint32_t r = 0; r < band.rows; ++r) {
        for (size_t i = 0; i < 3 * size_t(width); ++i) ++band.bgr[r * stride + i];
    }
    return true;
};

TEST(StreamPipeline, EveryBandInOrderThroughTheTransform)
{
    CountingReader reader(kWidth, kHeight, -1);
    CheckingWriter writer(kWidth, -1);
    StreamTimes times;
    StreamPicture(reader, writer, 2, kAddOne, "in.png", times);
    const uint32_t band = BandRows(kWidth, 2);
    ASSERT_EQ(writer.firstRows.size(), (kHeight + band - 1) / band);
    for (size_t i = 0; i < writer.firstRows.size(); ++i) EXPECT_EQ(writer.firstRows[i], i * band);
    EXPECT_TRUE(writer.rowsRight);
    EXPECT_TRUE(reader.finished && writer.finished);
}

TEST(StreamPipeline, AFailureOnEitherSideEndsTheRun)
{
    struct Case {
        int readerFailsAt, writerFailsAt;
        bool refuses;
        const char* message;
    } cases[] = {
        {2, -1, false, "in.png: corrupt PNG: bad row"},
        {0, -1, false, "in.png: corrupt PNG: bad row"},
        {-1, 1, false, "out.png: cannot write PNG data"},
        {-1, -1, true, "in.png: the filter refused the image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CountingReader reader(kWidth, kHeight, c.readerFailsAt);
        CheckingWriter writer(kWidth, c.writerFailsAt);
        StreamTimes times;
        const BandTransform refuse = [](uint32_t, const RowBand&) { return false; };
        try {
            StreamPicture(reader, writer, 2, c.refuses ? refuse : kAddOne, "in.png", times);
            ADD_FAILURE() << "no error";
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(writer.finished);
        // The bands decoded before the failure may or may not be written.
        if (c.readerFailsAt >= 0) {
            EXPECT_LE(int(writer.firstRows.size()), c.readerFailsAt);
        }
        // The reader stops within the bands in flight of the failure.
        EXPECT_LE(reader.bands.load(), int(writer.firstRows.size() + kBandsInFlight + 1));
    }
}

}  // namespace
