// orva_core/component.hpp: the lifecycle base of a runnable component.
//   class Transcriber : public orva_core::Component<std::vector<AudioTranscript>> { ... };
//   auto segments = co_await transcriber.run({{"audio_source", "call.wav"}});
// run() logs the start event on the component's logger, awaits the hook _run with the keyword options and
// logs the finish event. The event texts are Component's own unless a component replaces them: the start
// names the option keys (never their values, which may hold media or keys), the finish names the component.
// Events are logged at debug level.
#pragma once

#include <string>
#include <string_view>

#include "orva_core/concurrency.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/logger_manager.hpp"

namespace orva_core {

template <class Result>
class Component {
 public:
  virtual ~Component() = default;

  // Runs the component with keyword options; errors of _run pass unchanged.
  Task<Result> run(Kwargs kwargs) {
    const LoggerPtr logger = LoggerManager().get_logger(std::string(component_name()));
    logger->debug(_format_input_event(kwargs));
    Result result = co_await _run(std::move(kwargs));
    logger->debug(_format_output_event(result));
    co_return result;
  }

 protected:
  Component() = default;
  Component(const Component&) = default;
  Component& operator=(const Component&) = default;

  // The name the component's logger carries.
  [[nodiscard]] virtual std::string_view component_name() const noexcept = 0;
  virtual Task<Result> _run(Kwargs kwargs) = 0;
  [[nodiscard]] virtual std::string _format_input_event(const Kwargs& input_dict) const {
    std::string keys;
    for (const auto& key : input_dict.keys()) {
      if (!keys.empty()) keys += ", ";
      keys += key;
    }
    return "[Start '" + std::string(component_name()) +
           "'] Processing input with options: " + (keys.empty() ? std::string("none") : keys);
  }
  [[nodiscard]] virtual std::string _format_output_event(const Result& /*output*/) const {
    return "[Finished '" + std::string(component_name()) + "'] Completed.";
  }
};

}  // namespace orva_core
