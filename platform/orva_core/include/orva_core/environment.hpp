// orva_core/environment.hpp: the one reader of environment variables.
//   if (auto key = orva_core::env_value("OPENAI_API_KEY")) use(*key);        // none when unset or empty
//   const std::string model = orva_core::env_value("DEFAULT_ROUTER_MODEL_ID").value_or(fallback);
// A variable that is set but empty counts as unset everywhere: the library, the platform layers and the
// examples read the environment through here, never through std::getenv (scripts/check_second_ways.sh).
// Reading is safe beside other readers, not beside a writer (setenv may move the environment while it is
// read). The host writes it before it starts the library's work; the library writes it in one place
// only: when ORVA_CONFIGURE_CONDA_GST is "true" and GST_PLUGIN_PATH is unset, the start of a GStreamer
// processor sets GST_PLUGIN_PATH once, before GStreamer reads it (utils::configure_gst_plugin_path, under
// the GStreamer start-up lock). A host that turns that on starts its first media processor before other
// threads of its own or of the library read the environment, or sets GST_PLUGIN_PATH itself.
#pragma once

#include <optional>
#include <string>

namespace orva_core {

// The value of the environment variable `name`; none when it is unset or set to the empty text.
std::optional<std::string> env_value(const char* name);

}  // namespace orva_core
