// A host application: loads media bytes through the loader and redacts a text on its own event loop,
// using only the errors, the helpers and the media sources.
// An umbrella header first: it stops a compiler that cannot build the library before anything else does.
#include <orva_multimodal/exceptions.hpp>
//
#include <cstdio>
#include <iterator>
#include <orva_core/concurrency.hpp>
#include <orva_multimodal/utils/media_utils.hpp>
#include <orva_multimodal/utils/redaction.hpp>
#include <orva_multimodal/version.hpp>
#include <string>

namespace {

orva_core::Task<std::string> run() {
  std::string out = co_await orva_core::asyncify([] { return orva_multimodal::utils::redact_text("consumer ok"); });
  // A PNG signature is enough for the loader to accept the bytes as an image.
  orva_multimodal::utils::MediaBytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
                                            'R',  0,   0,   0,   1,    0,    0,    0,    1, 8, 6, 0,  0,   0};
  auto media = co_await orva_multimodal::utils::get_media_binary(std::move(png));
  // Five packets of an MPEG transport stream, the program table's then null ones: named by the library's own
  // magic, installed beside it.
  orva_multimodal::utils::MediaBytes ts;
  for (int packet = 0; packet < 5; ++packet) {
    const unsigned char table[] = {0x47, 0x40, 0x00, 0x10};
    const unsigned char null_packet[] = {0x47, 0x1f, 0xff, 0x10};
    const unsigned char* head = packet == 0 ? table : null_packet;
    ts.insert(ts.end(), head, head + 4);
    ts.insert(ts.end(), 184, 0xff);
  }
  auto stream = co_await orva_multimodal::utils::get_media_binary(std::move(ts));
  try {
    co_await orva_multimodal::utils::get_media_binary(orva_multimodal::utils::MediaBytes{'n', 'o'});
  } catch (const orva_multimodal::exceptions::MultimodalError&) {
    out += " errors ok";
  }
  co_return out + (media.bytes.empty() || stream.bytes.empty() ? "" : " loader ok");
}

}  // namespace

int main() {
  const std::string out = orva_core::syncify(run());
  std::printf("version %s\n", ORVA_MULTIMODAL_VERSION_STRING);
  std::puts(out.c_str());
  return out == "consumer ok errors ok loader ok" ? 0 : 1;
}
