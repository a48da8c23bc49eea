// A YouTube link's published transcript through FetchBasedYouTubeAudioToText::convert, against what a user
// would write instead: the same three requests (watch page, player data, timedtext document) by plain
// libcurl and a libxml2 parse of the document, in one run, on the same loopback fake pages (a 1 MiB watch
// page, a 3,000-snippet transcript). Each side is repeated ten times; the ratio of the medians (and of the
// minimums) is printed at the end; target <= 1.5. The server answers each request at once (no Nagle wait
// on back-to-back requests of one connection), so neither side measures the server.
//   build/release/bench/bench_youtube_transcript
// The video-page extractor is declared absent, so the link patterns give the id (no subprocess).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "orva_clients/youtube.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/json.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch.hpp"
#include "ratio_reporter.hpp"
#include "support/youtube_server.hpp"

namespace {

using orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch::
    FetchBasedYouTubeAudioToText;
constexpr const char* kId = "benchVideo1";
constexpr int kSnippets = 3000;

orva_test::YouTubeTestServer* g_server = nullptr;

std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string get(CURL* curl, const std::string& url, const std::string* post_body = nullptr) {
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (post_body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("request failed");
  return body;
}

// The plain peer: the watch page's player key, the player data's first track, the document parsed.
void BM_PlainCurlAndLibxml2(benchmark::State& state) {
  const std::string base = g_server->base_url();
  CURL* curl = curl_easy_init();
  std::size_t snippets = 0;
  for (auto _ : state) {
    const std::string page = get(curl, base + "/watch?v=" + kId);
    const auto at = page.find("\"INNERTUBE_API_KEY\":\"") + 21;
    const std::string key = page.substr(at, page.find('"', at) - at);
    const std::string request = orva_core::dump_json(
        {{"context", {{"client", {{"clientName", "WEB"}, {"clientVersion", "2.2024"}}}}}, {"videoId", kId}});
    const auto player = orva_core::parse_json(get(curl, base + "/youtubei/v1/player?key=" + key, &request));
    const std::string url =
        player["captions"]["playerCaptionsTracklistRenderer"]["captionTracks"][0]["baseUrl"].get<std::string>();
    const std::string xml = get(curl, url);
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr, XML_PARSE_NONET);
    snippets = 0;
    for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n != nullptr; n = n->next) {
      if (n->type == XML_ELEMENT_NODE) {
        xmlChar* start = xmlGetProp(n, reinterpret_cast<const xmlChar*>("start"));
        xmlChar* dur = xmlGetProp(n, reinterpret_cast<const xmlChar*>("dur"));
        xmlChar* text = xmlNodeGetContent(n);
        benchmark::DoNotOptimize(std::strtod(reinterpret_cast<const char*>(start), nullptr) +
                                 std::strtod(reinterpret_cast<const char*>(dur), nullptr));
        benchmark::DoNotOptimize(text);
        xmlFree(start);
        xmlFree(dur);
        xmlFree(text);
        ++snippets;
      }
    }
    xmlFreeDoc(doc);
  }
  curl_easy_cleanup(curl);
  if (snippets != kSnippets) state.SkipWithError("wrong snippet count");
}

void BM_FetcherConvert(benchmark::State& state) {
  FetchBasedYouTubeAudioToText converter;
  const std::string link = std::string("https://www.youtube.com/watch?v=") + kId;
  std::size_t segments = 0;
  for (auto _ : state) {
    auto out = orva_core::syncify(converter.convert(link));
    segments = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  if (segments != kSnippets) state.SkipWithError("wrong segment count");
}

}  // namespace

const auto* const kPlain =
    bench_ratio::repeated(benchmark::RegisterBenchmark("BM_PlainCurlAndLibxml2", BM_PlainCurlAndLibxml2), 10);
const auto* const kFetcher =
    bench_ratio::repeated(benchmark::RegisterBenchmark("BM_FetcherConvert", BM_FetcherConvert), 10);

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  orva_core::register_optional_package("yt-dlp", false);
  orva_test::YouTubeTestServer server;
  server.add_video(kId, {.tracks = {{.code = "id", .xml = orva_test::timedtext_xml(kSnippets)}},
                         .page_padding = std::size_t{1} << 20});
  orva_clients::testing::ScopedYouTubeBaseUrl base(server.base_url());
  g_server = &server;
  benchmark::Initialize(&argc, argv);
  bench_ratio::RatioReporter reporter("fetcher / plain libcurl + libxml2", "BM_FetcherConvert",
                                      "BM_PlainCurlAndLibxml2");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
