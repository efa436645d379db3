/*
 * Checks the wire format of IPC frames and the reader that cuts a byte stream back into them. The
 * helpers build bodies by hand, so the encoder and decoder are held to literal bytes and not just
 * to each other. Frame tests encode and decode whole bodies, valid and malformed, while reader
 * tests feed bytes in by append(), or by prepare() and then commit(), and take frames out with
 * next(). A reader carries state from call to call, so the order of those calls is part of what is
 * tested. Both halves share the same caps on body length and argument count.
 */
#include "platform/ipc/IPCFrame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ipc/IPCFrameReader.hpp"

namespace orvell {
namespace {

// Takes ints so that values such as 0xff can stand in the braces; as char elements they would be
// narrowing errors where char is signed. Each value keeps only its low eight bits.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// A body: kind, id 7, the selector "s:", then the argument bytes as given.
std::string body(int kind, std::uint32_t count, const std::string& arguments) {
    // The id is eight bytes and the selector's length four, both with the high byte first. The
    // argument count is written into its last byte alone, so this helper can't express a count
    // over 255.
    return bytes({kind, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 2}) +
           "s:" + bytes({0, 0, 0, static_cast<int>(count)}) + arguments;
}

// Puts the four-byte length in front, high byte first. It counts the body only, not itself: a
// 47-byte body gets 0, 0, 0, 47 and makes 51 bytes in all.
std::string prefixed(const std::string& b) {
    const auto n = b.size();
    return bytes({static_cast<int>(n >> 24 & 0xff), static_cast<int>(n >> 16 & 0xff),
                  static_cast<int>(n >> 8 & 0xff), static_cast<int>(n & 0xff)}) +
           b;
}

TEST(IPCFrameTest, EncodesTheDocumentedLayout) {
    // One argument of each form. The explicit length 3 keeps the zero byte inside the data, which
    // a plain C string would end at.
    IPCFrame frame{IPCFrameKind::call,
                   0x0102030405060708,
                   "call:reply:",
                   {IPCValue::data(std::string("a\0b", 3)), IPCValue::text("t"),
                    IPCValue::absentText(), IPCValue::boolean(true), IPCValue::boolean(false)}};
    // After the selector come the argument count 5 and the tagged values: 1 for data and 2 for
    // text, each with a four-byte length, 3 alone for an absent text, and 4 with one byte for a
    // Boolean.
    const std::string expected = prefixed(
        bytes({1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 11}) + "call:reply:" +
        bytes({0, 0, 0, 5, 1, 0, 0, 0, 3, 'a', 0, 'b', 2, 0, 0, 0, 1, 't', 3, 4, 1, 4, 0}));
    EXPECT_EQ(frame.encode(), expected);
    EXPECT_EQ(frame.bodyLength() + IPCFrame::headerLength, expected.size());
    // decodeBody() takes the body without its length, so the first four bytes are cut off.
    EXPECT_EQ(IPCFrame::decodeBody(std::string_view(expected).substr(4)), frame);
}

TEST(IPCFrameTest, RoundTripsEveryKind) {
    // The values reach for edges: 70000 needs three of the four length bytes, '\xff' would show a
    // sign-extension slip, an empty selector must survive, and UINT64_MAX fills all eight bytes of
    // the id.
    const std::vector<IPCFrame> frames{
        {IPCFrameKind::call, 1, "manifestWithReply:", {}},
        {IPCFrameKind::oneWay, 2, "acknowledgeEvent:", {IPCValue::text("e/1")}},
        {IPCFrameKind::reply, 3, "", {IPCValue::data(std::string(70000, '\xff'))}},
        IPCFrame::error(4, "No such method."),
        IPCFrame::accepted(std::string(32, 'a')),
        IPCFrame::hello(std::string(32, 'a'), std::string(32, 'b')),
        IPCFrame::welcome(std::string(32, 'b')),
        {IPCFrameKind::call,
         UINT64_MAX,
         "replayEventsAfterEventId:reply:",
         {IPCValue::absentText()}},
    };
    for (const IPCFrame& frame : frames) {
        const std::string encoded = frame.encode();
        EXPECT_EQ(IPCFrame::decodeBody(std::string_view(encoded).substr(4)), frame)
            << frame.selector;
    }
}

TEST(IPCFrameTest, LargeArgumentsAreWrittenAsPiecesOfTheirOwn) {
    const IPCFrame frame{IPCFrameKind::reply,
                         5,
                         "",
                         {IPCValue::text("small"), IPCValue::data(std::string(100000, 'd')),
                          IPCValue::boolean(true)}};
    const std::vector<std::string> pieces = IPCFrame::encodePieces(frame);
    // The first piece ends with the large argument's tag and length: 4 + 13 + 4 bytes of frame
    // fields, 10 for "small" and 5 for the data's own header make 36. The second is the bare
    // 100000 bytes, the third the Boolean's two.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1], std::string(100000, 'd'));
    std::string joined;
    for (const std::string& piece : pieces) {
        joined += piece;
    }
    // The pieces must be written in order and with nothing between them to give the same bytes as
    // encode().
    EXPECT_EQ(joined, frame.encode());
    EXPECT_EQ(IPCFrame::encodePieces(IPCFrame::accepted(std::string(32, 'a'))).size(), 1u);
}

TEST(IPCFrameTest, TheHandshakesChallengesAreReadOnlyFromTheirOwnFrames) {
    const std::string a(32, 'a');
    const std::string b(32, 'b');
    EXPECT_EQ(IPCFrame::challenges(IPCFrame::accepted(a), IPCFrameKind::accepted),
              std::vector<std::string>{a});
    EXPECT_EQ(IPCFrame::challenges(IPCFrame::hello(a, b), IPCFrameKind::hello),
              (std::vector<std::string>{a, b}));
    EXPECT_EQ(IPCFrame::challenges(IPCFrame::welcome(b), IPCFrameKind::welcome),
              std::vector<std::string>{b});
    // The largest of them fits the cap of frames before the handshake is done.
    EXPECT_LE(IPCFrame::hello(a, b).bodyLength(), IPCFrame::maximumHandshakeLength);

    struct Case {
        const char* name;
        IPCFrame frame;
        IPCFrameKind kind;
    };
    // A challenge counts only as data of exactly 32 bytes: 5 and 33 are refused, and so are 32
    // bytes tagged as text. The answer is then nullopt, not an exception.
    const std::vector<Case> refused{
        {"another kind", IPCFrame::welcome(a), IPCFrameKind::accepted},
        {"no challenge", IPCFrame{IPCFrameKind::accepted, 0, {}, {}}, IPCFrameKind::accepted},
        {"a short challenge", IPCFrame::accepted("short"), IPCFrameKind::accepted},
        {"a long challenge", IPCFrame::accepted(std::string(33, 'a')), IPCFrameKind::accepted},
        {"a text", IPCFrame{IPCFrameKind::welcome, 0, {}, {IPCValue::text(a)}},
         IPCFrameKind::welcome},
        {"one challenge in a hello", IPCFrame::welcome(a), IPCFrameKind::hello},
        {"an argument more",
         IPCFrame{
             IPCFrameKind::hello, 0, {}, {IPCValue::data(a), IPCValue::data(b), IPCValue::data(b)}},
         IPCFrameKind::hello},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(IPCFrame::challenges(c.frame, c.kind), std::nullopt) << c.name;
    }
}

TEST(IPCFrameTest, MalformedBodiesAreRefused) {
    struct Case {
        const char* name;
        std::string body;
    };
    // Kinds 0 and 8 lie just outside the valid range. Other cases cut or overstate one field: the
    // long selector claims 256 bytes with none following, and the long data claims 9 with one
    // there. A body must also end exactly where its last argument does.
    const std::vector<Case> cases{
        {"empty", ""},
        {"kind 0", body(0, 0, "")},
        {"kind 8", body(8, 0, "")},
        {"cut in the id", bytes({1, 0, 0})},
        {"selector longer than the body", bytes({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0})},
        {"no argument count", bytes({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})},
        {"more arguments than bytes", body(1, 200, bytes({4, 1}))},
        {"argument tag 0", body(1, 1, bytes({0}))},
        {"argument tag 5", body(1, 1, bytes({5}))},
        {"Boolean 2", body(1, 1, bytes({4, 2}))},
        {"data longer than the body", body(1, 1, bytes({1, 0, 0, 0, 9, 'a'}))},
        {"text cut in its length", body(1, 1, bytes({2, 0, 0}))},
        {"bytes after the arguments", body(1, 1, bytes({3, 0}))},
        {"fewer arguments than counted", body(1, 2, bytes({3}))},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(IPCFrame::decodeBody(c.body), IPCFrameError) << c.name;
    }
    // The control: the same helper with one absent text is accepted, so the refusals above come
    // from the altered bytes and not from the helper's layout.
    EXPECT_NO_THROW(IPCFrame::decodeBody(body(1, 1, bytes({3}))));
}

TEST(IPCFrameTest, ArgumentsAreCappedBeforeAnythingIsReservedForThem) {
    // Sixteen arguments is the most a frame may carry. An absent text is a lone tag byte, so both
    // bodies are otherwise well formed and only the count sets them apart.
    EXPECT_NO_THROW(IPCFrame::decodeBody(body(1, 16, std::string(16, '\x03'))));
    EXPECT_THROW(IPCFrame::decodeBody(body(1, 17, std::string(17, '\x03'))), IPCFrameError);
    // 67 million absent texts, every one of them there, in a frame within the length cap.
    const int count = 0x03ffffe0;
    // Built by hand because this count needs all four bytes: 0x03ffffe0 becomes 3, 0xff, 0xff,
    // 0xe0.
    std::string many = bytes({1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 2}) + "s:" +
                       bytes({count >> 24, count >> 16 & 0xff, count >> 8 & 0xff, count & 0xff});
    many.append(static_cast<std::size_t>(count), '\x03');
    // The body is 19 + 67108832 = 67108851 bytes, 13 under the cap of 67108864. Over it, the
    // length check would refuse the frame first and the argument cap would go untested.
    ASSERT_LE(many.size(), IPCFrame::maximumLength);
    IPCFrameReader reader;
    try {
        // Refused as soon as the count is in.
        reader.append(prefixed(many));
        reader.next();
        ADD_FAILURE() << "67 million arguments were taken";
    } catch (const IPCFrameError& error) {
        // The message is compared because other refusals throw the same type.
        EXPECT_STREQ(error.what(), "A frame has too many arguments");
    }
    // The encoder keeps the same limit, so a sender can't produce a frame that the decoder would
    // refuse for its count.
    IPCFrame wide{IPCFrameKind::oneWay, 1, "s:", std::vector<IPCValue>(17, IPCValue::absentText())};
    EXPECT_THROW(wide.encode(), IPCFrameError);
}

TEST(IPCFrameTest, EncodingRefusesFramesOverTheCap) {
    IPCFrame frame{
        IPCFrameKind::reply, 1, "", {IPCValue::data(std::string(IPCFrame::maximumLength, 'x'))}};
    // The data alone is exactly the cap; the 22 bytes of fields around it push the body over.
    // bodyLength() still reports such a size, and only encode() throws.
    EXPECT_GT(frame.bodyLength(), IPCFrame::maximumLength);
    EXPECT_THROW(frame.encode(), IPCFrameError);
}

TEST(IPCFrameReaderTest, CutsAStreamIntoFramesWhateverTheChunks) {
    const std::vector<IPCFrame> frames{
        {IPCFrameKind::call, 1, "call:reply:", {IPCValue::data("{\"id\":\"c\"}")}},
        {IPCFrameKind::reply, 1, "", {IPCValue::data(std::string(200000, 'r'))}},
        IPCFrame::accepted(std::string(32, 'a')),
        {IPCFrameKind::oneWay, 9, "connectorDidChange", {}},
    };
    std::string stream;
    for (const IPCFrame& f : frames) {
        stream += f.encode();
    }
    // Chunks of 1 and 3 split even the length prefix, while the last size delivers all four frames
    // in one append.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(chunk);
        IPCFrameReader reader;
        std::vector<IPCFrame> read;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            reader.append(std::string_view(stream).substr(at, chunk));
            // One append may complete several frames, so next() is called until it has none left.
            while (auto frame = reader.next()) {
                read.push_back(std::move(*frame));
            }
        }
        EXPECT_EQ(read, frames);
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(IPCFrameReaderTest, PrepareOffersRoomForTheWholeSmallFrame) {
    const std::string encoded =
        IPCFrame{IPCFrameKind::reply, 1, "", {IPCValue::data(std::string(60000, 'z'))}}.encode();
    IPCFrameReader reader;
    reader.append(std::string_view(encoded).substr(0, 10));
    std::span<char> room = reader.prepare();
    // The frame is 60026 bytes, so 60016 are still to come. The assertion also guards the copy
    // below, which would otherwise run past the end of the room.
    ASSERT_GE(room.size(), encoded.size() - 10);
    std::copy(encoded.begin() + 10, encoded.end(), room.begin());
    reader.commit(encoded.size() - 10);
    auto frame = reader.next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->arguments.at(0).bytes().size(), 60000u);
}

TEST(IPCFrameReaderTest, ALargeArgumentIsReadStraightIntoItsOwnString) {
    IPCFrame sent{IPCFrameKind::call, 4, "localSettings:reply:", {}};
    sent.arguments.push_back(IPCValue::boolean(true));
    sent.arguments.push_back(IPCValue::data(std::string(4 * 1024 * 1024, 'd')));
    sent.arguments.push_back(IPCValue::text("after"));
    const std::string encoded = sent.encode();
    // Takes off the trailing text: one tag byte, four of length and the five of "after". The large
    // argument's bytes end here.
    const std::size_t argumentEnd = encoded.size() - (1 + 4 + 5);
    IPCFrameReader reader;
    // The fields before the large argument take 48 bytes, so this already brings its first 52.
    reader.append(std::string_view(encoded).substr(0, 100));
    // The room offered is in the string the frame then holds: it grows with what came, never
    // ahead of it, up to the argument's end.
    std::size_t at = 100;
    // Declared outside the loop because the last room's end address is compared once the frame is
    // out.
    std::span<char> room;
    while (at < argumentEnd) {
        room = reader.prepare();
        ASSERT_FALSE(room.empty());
        // With 100 bytes in, at most 65536 may be offered; with 65636 in, at most 196908.
        EXPECT_LE(room.size(), std::max<std::size_t>(3 * at, 64 * 1024));
        const std::size_t count = std::min(room.size(), argumentEnd - at);
        std::copy(encoded.begin() + static_cast<long>(at),
                  encoded.begin() + static_cast<long>(at + count), room.begin());
        reader.commit(count);
        at += count;
    }
    // The argument is complete but the text behind it is not, so there is no frame yet.
    EXPECT_EQ(reader.next(), std::nullopt);
    reader.append(std::string_view(encoded).substr(argumentEnd));
    std::optional<IPCFrame> frame = reader.next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, sent);
    // The last room was the argument's own end: its bytes were never copied after they came.
    const std::string& bytes = frame->arguments.at(1).bytes();
    // Only addresses are compared. Had the bytes been moved to another block after the last
    // commit, the two ends would differ.
    EXPECT_EQ(bytes.data() + bytes.size(), room.data() + room.size());
    // The reader's own buffer never grew for it.
    EXPECT_LE(reader.capacity(), 256u * 1024);
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(IPCFrameReaderTest, ALargeArgumentAnnouncedButNotSentHoldsOnlyWhatCame) {
    // A frame of the largest size whose one argument is announced in full, then 4 KiB of it.
    const IPCFrame whole{IPCFrameKind::call, 1, "call:reply:", {IPCValue::data("")}};
    std::string head = whole.encode();
    // The frame with empty data has a 33-byte body, which leaves 67108831 bytes for the argument
    // if the body is to be exactly at the cap.
    const std::size_t length = IPCFrame::maximumLength - whole.bodyLength();
    const std::size_t body = IPCFrame::maximumLength;
    head[0] = static_cast<char>(body >> 24);
    head[1] = static_cast<char>(body >> 16 & 0xff);
    head[2] = static_cast<char>(body >> 8 & 0xff);
    head[3] = static_cast<char>(body & 0xff);
    // The empty data is the last argument, so its length field is the last four bytes of the head.
    for (int i = 0; i < 4; ++i) {
        head[head.size() - 4 + static_cast<std::size_t>(i)] =
            static_cast<char>(length >> (24 - 8 * i) & 0xff);
    }
    IPCFrameReader reader;
    reader.append(head + std::string(4096, 'a'));
    EXPECT_EQ(reader.next(), std::nullopt);
    // Almost 64 MiB is still announced, yet the room follows the 4 KiB that came, not the promise.
    EXPECT_LE(reader.prepare().size(), 64u * 1024);
    // The count covers the whole unfinished frame, prefix included: 37 + 4096 = 4133.
    EXPECT_EQ(reader.buffered(), head.size() + 4096);
}

TEST(IPCFrameReaderTest, ALowerCapHoldsUntilRaised) {
    const std::string small = IPCFrame::hello(std::string(32, 'a'), std::string(32, 'b')).encode();
    const std::string large =
        IPCFrame{IPCFrameKind::reply, 1, "", {IPCValue::data(std::string(1000, 'r'))}}.encode();
    {
        IPCFrameReader reader(IPCFrame::maximumHandshakeLength);
        // The body is 1022 bytes, over the handshake cap, and append() itself throws as soon as
        // the length is in.
        EXPECT_THROW(reader.append(large), IPCFrameError);
    }
    // Raised after the first frame, the frames behind it in the same bytes are taken.
    IPCFrameReader reader(IPCFrame::maximumHandshakeLength);
    // The second frame's length is not judged while the first is still in front, so this passes
    // under the low cap. The cap has to be raised between the two calls to next().
    reader.append(small + large);
    ASSERT_TRUE(reader.next().has_value());
    reader.setMaximumLength(IPCFrame::maximumLength);
    std::optional<IPCFrame> next = reader.next();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->arguments.at(0).bytes().size(), 1000u);
}

TEST(IPCFrameReaderTest, ALengthOverTheCapFailsBeforeAnyBodyArrives) {
    struct Case {
        const char* name;
        std::string prefix;
    };
    // The cap, 0x04000000, is itself allowed. Zero is refused too, since a body has at least its
    // fixed fields.
    const std::vector<Case> cases{
        {"one over the cap", bytes({0x04, 0x00, 0x00, 0x01})},
        {"largest length", bytes({0xff, 0xff, 0xff, 0xff})},
        {"zero", bytes({0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        IPCFrameReader reader;
        EXPECT_THROW(reader.append(c.prefix), IPCFrameError) << c.name;
    }
    // Exactly at the cap is still a frame to wait for.
    IPCFrameReader reader;
    reader.append(bytes({0x04, 0x00, 0x00, 0x00}));
    EXPECT_EQ(reader.next(), std::nullopt);
    // The cap given to the constructor is inclusive in the same way, so 17 is the first length
    // refused.
    IPCFrameReader small(16);
    EXPECT_THROW(small.append(bytes({0, 0, 0, 17})), IPCFrameError);
}

TEST(IPCFrameReaderTest, AMalformedBodyFailsWhenReached) {
    IPCFrameReader reader;
    // append() accepts this frame because its length is in range; the bad kind shows only when
    // next() decodes the body.
    reader.append(prefixed(body(9, 0, "")));
    EXPECT_THROW(reader.next(), IPCFrameError);
}

}  // namespace
}  // namespace orvell
