// A host application: awaits a library operation on its own event loop.
#include <orva_core/concurrency.hpp>
#include <orva_multimodal/utils/redaction.hpp>

#include <cstdio>
#include <string>

namespace {

orva_core::Task<std::string> redact_on_worker(std::string text) {
  co_return co_await orva_core::asyncify([t = std::move(text)] { return orva_multimodal::utils::redact_text(t); });
}

}  // namespace

int main() {
  const std::string out = orva_core::syncify(redact_on_worker("consumer ok"));
  std::puts(out.c_str());
  return out.empty() ? 1 : 0;
}
