#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "base/Clock.h"
#include "update/Fakes.h"
#include "update/Transfer.h"
#include "wire/Packet.h"

namespace tevoro {
namespace {

using testing::Ack;
using testing::AnswerFor;
using testing::MemoryImage;
using testing::RecordingFeedback;
using testing::RecordingLog;
using testing::ScriptedChannel;

class TransferTest : public ::testing::Test {
protected:
    // An image whose byte at file offset i is (i * 7 + 3) & 0xFF.
    void MakeImage(size_t fileSize) {
        image.bytes.resize(fileSize);
        for (size_t i = 0; i < fileSize; ++i) {
            image.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        }
    }
    TransferResult Run(uint32_t imageOffset, uint32_t total,
                       const std::atomic<bool>* stop = nullptr) {
        return RunTransferStage(link, log, feedback, image, imageOffset, total, state, stop);
    }

    ScriptedChannel hid;
    VirtualClock clock;
    Link link{hid, clock};
    RecordingLog log;
    RecordingFeedback feedback;
    MemoryImage image;
    TransferState state;
};

TEST_F(TransferTest, SendsAcknowledgedChunksAndCountsTheReadAhead) {
    const uint32_t imageOffset = 8;
    MakeImage(28 + imageOffset + 400);  // plenty of bytes behind the stretch
    for (int i = 0; i < 3; ++i) {
        hid.script.push_back(Ack(CMD_FIRMWARE_DATA));
    }

    ASSERT_EQ(Run(imageOffset, 100), TransferResult::Done);

    ASSERT_EQ(hid.writes.size(), 3u);
    const uint32_t offsets[] = {0, 46, 92};
    for (size_t i = 0; i < 3; ++i) {
        const auto& w = hid.writes[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(w.full);
        EXPECT_TRUE(w.lockHeld);
        ASSERT_EQ(w.report.size(), 65u);
        EXPECT_EQ(w.report[0], 0);  // the report ID
        const CommandPacket packet = CommandPacket::Decode(w.report.data() + 1, PACKET_SIZE);
        EXPECT_EQ(packet.marker, PACKET_MARKER);
        EXPECT_EQ(packet.cmd, CMD_FIRMWARE_DATA);
        EXPECT_EQ(packet.cmd_params, 0);
        EXPECT_EQ(packet.length, 46u);  // the last chunk too: it reaches behind the data
        EXPECT_EQ(packet.size, 100u);
        EXPECT_EQ(packet.offset, offsets[i]);
        const uint8_t* expected = image.bytes.data() + 28 + imageOffset + offsets[i];
        EXPECT_TRUE(std::equal(expected, expected + 46, packet.payload.begin()));
        EXPECT_EQ(packet.crc, Crc16(expected, 46));
        EXPECT_EQ(w.report.back(), 0);  // packet byte 63
    }
    // The first chunk is not counted; the 46 bytes after the last one are: 138 shows as full.
    EXPECT_EQ(feedback.Progress(), (std::vector<uint32_t>{0, 46, 92, 138}));
    EXPECT_EQ(state.m_ProgressBytes, 138u);
    EXPECT_EQ(log.texts,
              (std::vector<std::u16string>{u"ret1\r\n", u"iResult1\r\n", u"ret1\r\n",
                                           u"iResult1\r\n", u"ret1\r\n", u"iResult1\r\n"}));
}

TEST_F(TransferTest, OneChunkWhenTotalIs46AndNothingFollows) {
    MakeImage(28 + 46);
    hid.script.push_back(Ack(CMD_FIRMWARE_DATA));
    std::vector<std::pair<uint32_t, uint32_t>> told;
    feedback.onProgress = [&](const TransferProgress& p) { told.emplace_back(p.done, p.total); };
    ASSERT_EQ(Run(0, 46), TransferResult::Done);
    EXPECT_EQ(hid.writes.size(), 1u);
    // The bar counts what was read after the chunk (nothing); the bytes done, the chunk.
    EXPECT_EQ(feedback.Progress(), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(told, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 46}, {46, 46}}));
}

TEST_F(TransferTest, ForeignAnswersAreLoggedAndReadPast) {
    MakeImage(200);
    hid.script = {Ack(CMD_ERASE),                    // a late erase acknowledgement
                  AnswerFor(0, 3, /*byte0=*/1),      // not from the boot protocol: not logged
                  AnswerFor(0, 3, 0, /*marker=*/4),  // no marker: not logged
                  AnswerFor(1, 3),                   // cmd field set
                  AnswerFor(0, 0x0103),              // params compared whole
                  Ack(CMD_FIRMWARE_DATA)};
    ASSERT_EQ(Run(0, 46), TransferResult::Done);
    EXPECT_EQ(hid.reads, 6);
    EXPECT_EQ(log.texts,
              (std::vector<std::u16string>{u"ret1\r\n", u"iResult1\r\n", u"cmd0---cmd_params:4\r\n",
                                           u"iResult1\r\n", u"iResult1\r\n", u"iResult1\r\n",
                                           u"cmd1---cmd_params:3\r\n", u"iResult1\r\n",
                                           u"cmd0---cmd_params:103\r\n", u"iResult1\r\n"}));
}

TEST_F(TransferTest, TwentyUnansweredReadsFailTheStage) {
    MakeImage(200);
    hid.script.push_back(Ack(CMD_FIRMWARE_DATA));  // for the first chunk only
    ASSERT_EQ(Run(0, 100), TransferResult::Failed);

    EXPECT_EQ(hid.writes.size(), 2u);  // no chunk is sent twice
    EXPECT_EQ(hid.reads, 1 + 20);
    std::vector<std::u16string> expected{u"ret1\r\n", u"iResult1\r\n", u"ret1\r\n"};
    expected.insert(expected.end(), 20, u"iResult1\r\n");
    expected.push_back(u"写入失败\r\n");
    EXPECT_EQ(log.texts, expected);
    EXPECT_EQ(feedback.Progress(), (std::vector<uint32_t>{0, 46}));  // the bar stays put
}

TEST_F(TransferTest, AFailedWriteReadsNothing) {
    MakeImage(200);
    hid.failWrites = true;
    hid.script.push_back(Ack(CMD_FIRMWARE_DATA));
    ASSERT_EQ(Run(0, 100), TransferResult::Failed);
    EXPECT_EQ(hid.reads, 0);
    EXPECT_EQ(log.texts, (std::vector<std::u16string>{u"ret0\r\n", u"写入失败\r\n"}));
}

TEST_F(TransferTest, AFileThatEndsInsideTheDataSendsWhatItHasThenFails) {
    MakeImage(28 + 50);  // total says 100, the file holds 50
    hid.script = {Ack(CMD_FIRMWARE_DATA), Ack(CMD_FIRMWARE_DATA), Ack(CMD_FIRMWARE_DATA)};
    ASSERT_EQ(Run(0, 100), TransferResult::ImageEnded);
    ASSERT_EQ(hid.writes.size(), 2u);
    const std::vector<uint8_t>& second = hid.writes[1].report;
    // The short read is sent as it is.
    EXPECT_EQ(CommandPacket::Decode(second.data() + 1, second.size() - 1).length, 4u);
    ASSERT_GE(log.texts.size(), 2u);
    EXPECT_EQ(log.texts[log.texts.size() - 2], u"读取固件失败:pos:32\r\n");
    EXPECT_EQ(log.texts.back(), u"写入失败\r\n");
}

// Counts the image reads and where they were made.
class CountingImage : public ImageReader {
public:
    explicit CountingImage(ImageReader& inner) : m_Inner(inner) {}
    uint32_t ReadAt(uint64_t position, uint8_t* dest, uint32_t count) override {
        positions.push_back(position);
        return m_Inner.ReadAt(position, dest, count);
    }
    std::vector<uint64_t> positions;

private:
    ImageReader& m_Inner;
};

TEST_F(TransferTest, EveryChunkIsReadFromTheImageOnce) {
    const uint32_t total = 256 * 1024;
    const uint32_t chunks = (total + CHUNK_SIZE - 1) / CHUNK_SIZE;  // 5699
    MakeImage(28 + total + 28);
    for (uint32_t i = 0; i < chunks; ++i) {
        hid.script.push_back(Ack(CMD_FIRMWARE_DATA));
    }
    CountingImage counting(image);
    ASSERT_EQ(RunTransferStage(link, log, feedback, counting, 0, total, state),
              TransferResult::Done);
    ASSERT_EQ(hid.writes.size(), chunks);
    // One read per chunk, and the read-ahead behind the last one (it only counts for the bar).
    ASSERT_EQ(counting.positions.size(), chunks + 1);
    for (uint32_t i = 0; i <= chunks; ++i) {
        ASSERT_EQ(counting.positions[i], 28u + uint64_t{i} * CHUNK_SIZE) << i;
    }
    // The bar still counts the bytes after each sent chunk: not the first chunk, but the last one
    // (it reached 10 bytes past the data) and the 18 bytes of the record behind it.
    EXPECT_EQ(state.m_ProgressBytes, total - CHUNK_SIZE + 10 + 18);
    const auto progress = feedback.Progress();
    ASSERT_EQ(progress.size(), chunks + 1);
    EXPECT_EQ(progress[1], 0u);  // 46 * 100 / 262144
    EXPECT_EQ(progress.back(), 99u);
}

TEST_F(TransferTest, StopIsHonouredBeforeTheNextChunk) {
    MakeImage(400);
    for (int i = 0; i < 5; ++i) {
        hid.script.push_back(Ack(CMD_FIRMWARE_DATA));
    }
    std::atomic<bool> stop{true};
    EXPECT_EQ(Run(0, 200, &stop), TransferResult::Stopped);
    EXPECT_TRUE(hid.writes.empty());

    // Asked as the first chunk's progress comes, with the second chunk's report out: the second
    // is the last.
    stop = false;
    feedback.onProgress = [&](const TransferProgress& p) { stop = p.done > 0; };
    EXPECT_EQ(Run(0, 200, &stop), TransferResult::Stopped);
    EXPECT_EQ(hid.writes.size(), 2u);
}

// Each hand-over to the log: its texts, how many reports had been written by then, and whether a
// progress figure changed before the next hand-over.
class HandOverLog : public LogWriter {
public:
    explicit HandOverLog(const ScriptedChannel& hid) : m_Hid(hid) {}
    struct HandOver {
        std::vector<std::u16string> texts;
        size_t reportsWritten;
    };
    void WriteLogText(std::u16string_view text) override {
        WriteLogTexts(std::span<const std::u16string_view>(&text, 1));
    }
    void WriteLogTexts(std::span<const std::u16string_view> texts) override {
        handOvers.push_back({{texts.begin(), texts.end()}, m_Hid.writes.size()});
        for (const auto text : texts) {
            acknowledgedInLog += text == u"iResult1\r\n" ? 1 : 0;
        }
    }
    std::vector<HandOver> handOvers;
    size_t acknowledgedInLog = 0;

private:
    const ScriptedChannel& m_Hid;
};

TEST_F(TransferTest, AChunksTextsFollowTheNextReportAndPrecedeAnyNewProgress) {
    const uint32_t chunks = 1000;
    const uint32_t total = chunks * CHUNK_SIZE;
    MakeImage(28 + total + 28);
    for (uint32_t i = 0; i < chunks; ++i) {
        hid.script.push_back(Ack(CMD_FIRMWARE_DATA));
    }
    HandOverLog handOverLog(hid);
    // The progress moves once the next report has gone out (after the last chunk, at the end),
    // with every acknowledged chunk in the log: what a person sees of it, the bar or the bytes
    // done, is in the log.
    size_t positions = 0;
    feedback.onProgress = [&](const TransferProgress& progress) {
        SCOPED_TRACE(positions);
        const size_t acknowledged = positions;
        EXPECT_EQ(progress.total, total);
        EXPECT_EQ(progress.done, acknowledged * CHUNK_SIZE);
        if (positions > 0) {
            EXPECT_EQ(hid.writes.size(), std::min<size_t>(acknowledged + 1, chunks));
            EXPECT_EQ(handOverLog.acknowledgedInLog, acknowledged);
        }
        ++positions;
    };
    ASSERT_EQ(RunTransferStage(link, handOverLog, feedback, image, 0, total, state),
              TransferResult::Done);
    EXPECT_EQ(positions, chunks + 1);

    // The texts and their order are those of the chunks one by one.
    std::vector<std::u16string> texts;
    for (const auto& h : handOverLog.handOvers) {
        texts.insert(texts.end(), h.texts.begin(), h.texts.end());
    }
    std::vector<std::u16string> expected;
    for (uint32_t i = 0; i < chunks; ++i) {
        expected.insert(expected.end(), {u"ret1\r\n", u"iResult1\r\n"});
    }
    EXPECT_EQ(texts, expected);
    // One hand-over per chunk, right after its report: the previous chunk's texts with the new
    // "ret1". Only the last chunk's acknowledgement is handed over on its own, at the end: no text
    // goes to the log between an acknowledgement and the next report.
    for (size_t i = 0; i < handOverLog.handOvers.size(); ++i) {
        const auto& h = handOverLog.handOvers[i];
        SCOPED_TRACE(i);
        if (i < chunks) {
            EXPECT_EQ(h.texts.back(), u"ret1\r\n");
            EXPECT_EQ(h.reportsWritten, i + 1);
            EXPECT_LE(h.texts.size(), 2u);
        } else {
            EXPECT_EQ(h.texts, std::vector<std::u16string>{u"iResult1\r\n"});
        }
    }
    EXPECT_EQ(handOverLog.handOvers.size(), chunks + 1);
}

TEST(ProgressPercent, DoesNotOverflowForLargeImages) {
    struct Case {
        uint32_t bytes, total, percent;
    } cases[] = {
        {138, 100, 138},
        {0, 100, 0},
        {45'000'000, 45'000'000, 100},  // 45e6 * 100 does not fit in 32 bits
        {0xFFFFFFFF, 0xFFFFFFFF, 100},
        {22'500'000, 45'000'000, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProgressPercent(c.bytes, c.total), c.percent) << c.bytes << "/" << c.total;
    }
}

}  // namespace
}  // namespace tevoro
