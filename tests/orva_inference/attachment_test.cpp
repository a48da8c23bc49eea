#include "orva_inference/schema/attachment.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orva_clients/errors.hpp"
#include "orva_clients/http.hpp"
#include "orva_core/exceptions.hpp"
#include "support/http_servers.hpp"

namespace {

using orva_core::Json;
using orva_inference::Attachment;
using orva_inference::SharedBytes;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Attachment, FromBytesSniffsTheTypeAndSharesTheBuffer) {
  auto pdf = bytes_of("%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<<>>\n%%EOF\n");
  const auto* original = pdf.data();
  const auto a = Attachment::from_bytes(std::move(pdf), "report.final.PDF", Json{{"page", 1}});
  EXPECT_EQ(a.mime_type, "application/pdf");
  EXPECT_EQ(a.extension, "PDF");
  EXPECT_EQ(a.filename, "report.final.PDF");
  EXPECT_EQ(a.metadata, (Json{{"page", 1}}));
  // The vector was moved in, and copies of the attachment read the same buffer.
  EXPECT_EQ(a.data.data(), original);
  const Attachment copy = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.data.data(), original);

  const auto text = Attachment::from_bytes(bytes_of("plain words here\n"));
  EXPECT_EQ(text.mime_type, "text/plain");
  EXPECT_EQ(text.extension, "txt");
  EXPECT_EQ(text.filename, std::nullopt);
  EXPECT_EQ(text.metadata, Json::object());

  const auto unknown = Attachment::from_bytes(std::vector<std::uint8_t>{0x00, 0x9f, 0x13, 0xfe, 0x01, 0x88});
  EXPECT_EQ(unknown.mime_type, "application/octet-stream");
  EXPECT_EQ(unknown.extension, std::nullopt);
}

// MPEG transport streams are named by their packets: five in a row, each opening with the sync byte 0x47, in
// 188-byte packets or in the 192-byte packets of a camcorder (a 4-byte arrival time before each), the first with
// the transport error bit clear and opening a table, the program table (PID 0) or the service table (0x11).
// Four packets, a fifth without its sync byte, a first packet of another PID or with the error bit set name
// nothing (the system database names a stream that opens with a program table from two packets, so those
// rows open with the service table); a text of 'G's is text. MXF is named in the video family.
TEST(Attachment, TransportStreamPacketsAndMxfAreNamedByTheirOpening) {
  struct Layout {
    std::size_t arrival_time;  // bytes before each packet
  };
  const auto packets = [](int count, std::uint8_t second, std::uint8_t table_pid, Layout layout = {0}) {
    std::vector<std::uint8_t> out;
    for (int packet = 0; packet < count; ++packet) {
      out.insert(out.end(), layout.arrival_time, 0x0e);
      const std::uint8_t pid = packet == 0 ? table_pid : 0xff;
      out.insert(out.end(), {0x47, static_cast<std::uint8_t>(packet == 0 ? second : 0x1f), pid, 0x10});
      out.insert(out.end(), 184, 0xff);
    }
    return out;
  };
  auto broken = packets(6, 0x40, 0x11);
  broken[4 * 188] = 0x46;
  auto broken_m2ts = packets(6, 0x40, 0x11, {4});
  broken_m2ts[4 + 4 * 192] = 0x46;
  std::vector<std::uint8_t> mxf{0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01, 0x01,
                                0x0d, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00};
  mxf.resize(512, 0x00);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* type;
  } cases[] = {
      {"a program table first", packets(5, 0x40, 0x00), "video/MP2T"},
      {"a service table first", packets(5, 0x40, 0x11), "video/MP2T"},
      {"a table that does not start in the packet", packets(5, 0x00, 0x11), "video/MP2T"},
      {"192-byte packets, a program table first", packets(5, 0x40, 0x00, {4}), "video/MP2T"},
      {"192-byte packets, a service table first", packets(5, 0x40, 0x11, {4}), "video/MP2T"},
      {"four packets", packets(4, 0x40, 0x11), "application/octet-stream"},
      {"the fifth packet without its sync byte", broken, "application/octet-stream"},
      {"192-byte packets, the fifth without its sync byte", broken_m2ts, "application/octet-stream"},
      {"a first packet of another PID", packets(5, 0x40, 0x12), "application/octet-stream"},
      {"a first packet of a PID over 0xff", packets(5, 0x41, 0x00), "application/octet-stream"},
      {"the transport error bit set", packets(5, 0xc0, 0x11), "application/octet-stream"},
      {"1,000 'G' characters", std::vector<std::uint8_t>(1000, 'G'), "text/plain"},
      {"800 bytes of 0x47", std::vector<std::uint8_t>(800, 0x47), "text/plain"},
      {"an MXF header partition", mxf, "video/mxf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orva_inference::sniff_mime_type(c.bytes), c.type);
  }
  EXPECT_EQ(Attachment::from_bytes(std::vector<std::uint8_t>(mxf)).extension, "mxf");
}

// The detectors are shared by the whole process, one thread at a time each: threads that sniff at once get
// the answers one thread alone gets.
TEST(Attachment, SniffingFromManyThreadsAtOnceGivesEachThreadTheSameTypes) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases{
      {bytes_of("%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<<>>\n%%EOF\n"), "application/pdf"},
      {bytes_of("plain words here\n"), "text/plain"},
      {bytes_of("<!DOCTYPE html><html><head><title>t</title></head><body>x</body></html>\n"), "text/html"},
      {{0x00, 0x9f, 0x13, 0xfe, 0x01, 0x88}, "application/octet-stream"},
  };
  for (const auto& [bytes, type] : cases) ASSERT_EQ(orva_inference::sniff_mime_type(bytes), type);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        const auto& [bytes, type] = cases[static_cast<std::size_t>(i + t) % cases.size()];
        if (auto got = orva_inference::sniff_mime_type(bytes); got != type) wrong[t].push_back(got + " for " + type);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], std::vector<std::string>{}) << "thread " << t;
}

TEST(Attachment, DumpsEveryFieldWithBase64Data) {
  const struct {
    const char* data;
    const char* base64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Attachment a;
    a.data = SharedBytes::copy_of(std::string_view(c.data));
    EXPECT_EQ(a.model_dump()["data"], c.base64);
  }
  Attachment a = Attachment::from_bytes(bytes_of("hello\n"), "note.txt");
  a.url = "https://example.invalid/note.txt";
  EXPECT_EQ(a.model_dump().dump(),
            R"({"data":"aGVsbG8K","filename":"note.txt","mime_type":"text/plain","extension":"txt",)"
            R"("url":"https://example.invalid/note.txt","metadata":{}})");
  EXPECT_TRUE(Attachment{}.model_dump()["data"].is_null());
}

TEST(SharedBytes, NoBufferDiffersFromAnEmptyOne) {
  const SharedBytes none;
  const SharedBytes empty(std::vector<std::uint8_t>{});
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(empty.has_value());
  EXPECT_TRUE(none.empty() && empty.empty());
  EXPECT_NE(none, empty);
  EXPECT_EQ(SharedBytes::copy_of(std::string_view("ab")), SharedBytes(bytes_of("ab")));
  EXPECT_NE(SharedBytes::copy_of(std::string_view("ab")), SharedBytes(bytes_of("ac")));
}

// take() hands over the buffer itself when nothing else holds it (a recording of hundreds of megabytes is
// not held twice), and copies a shared one, which its other holder keeps.
TEST(SharedBytes, TakeHandsOverASoleBufferAndCopiesASharedOne) {
  SharedBytes sole(bytes_of("sound"));
  const std::uint8_t* at = sole.data();
  const std::vector<std::uint8_t> taken = sole.take();
  EXPECT_EQ(taken.data(), at);
  EXPECT_FALSE(sole.has_value());

  SharedBytes shared(bytes_of("video"));
  const SharedBytes kept = shared;
  const std::vector<std::uint8_t> copy = shared.take();
  EXPECT_NE(copy.data(), kept.data());
  EXPECT_EQ(SharedBytes(std::vector<std::uint8_t>(copy)), kept);
  EXPECT_EQ(kept.view(), "video");
}

}  // namespace

namespace attachment_sources {

using orva_inference::Attachment;
using orva_inference::is_video_page_url;

TEST(Attachment, FromPathErrorsNameNoFolder) {
  const auto dir = std::filesystem::temp_directory_path() / ("orva_attach_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& p : {dir / "gone.wav", dir}) {
    try {
      (void)Attachment::from_path(p);
      ADD_FAILURE() << "no error";
    } catch (const orva_core::OSError& e) {
      EXPECT_EQ(std::string(e.what()).find(dir.string()), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Attachment, FromUrlTimeOutIsTheHttpLayersTimeOutAndRequestError) {
  orva_test::LoopbackServer server;
  server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    res.set_content("late", "text/plain");
  });
  server.start();
  orva_clients::testing::ScopedTimeoutCap cap(std::chrono::milliseconds(300));
  try {
    (void)Attachment::from_url(server.base_url() + "/slow");
    ADD_FAILURE() << "no time-out";
  } catch (const orva_clients::HttpTimeoutError& e) {
    EXPECT_NE(dynamic_cast<const orva_clients::HttpRequestError*>(&e), nullptr);
  }
}

TEST(Attachment, VideoServiceLinksAreReferencesNeverDownloads) {
  const struct {
    const char* url;
    bool video_page;
  } cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", true},
      {"HTTP://M.YOUTUBE.COM/shorts/dQw4w9WgXcQ", true},
      {"https://youtu.be/dQw4w9WgXcQ", true},
      {"https://user@music.youtube.com:443/watch?v=x", true},
      {"https://notyoutube.com/watch?v=x", false},
      {"https://youtube.com.evil.example/watch", false},
      {"https://www.youtu.be.example/x", false},
      {"ftp://youtube.com/x", false},
      {"youtube.com/watch?v=x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_video_page_url(c.url), c.video_page);
  }
  // A link is kept as a reference (no request is made: nothing listens on these hosts here).
  for (const std::string link : {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "youtu.be/dQw4w9WgXcQ"}) {
    const auto a = Attachment::from_url(link);
    EXPECT_TRUE(a.is_reference());
    EXPECT_EQ(a.mime_type, std::nullopt);
  }
}

}  // namespace attachment_sources
