// A demuxer's messages pass through a bus of our own, which hands stream errors to the demuxer's bin as
// that bin's own (what decodebin does with the errors it keeps) and everything else to the bin's child bus,
// the element's usual bus.
#include "demuxer_errors.hpp"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <string_view>

#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

struct Route {
  orva_core::GstBusRef child_bus;  // the bin's bus for its children, where the element's messages go
  GWeakRef owner;                  // the bin (weak: the bin holds the element, which holds this bus)
};

void free_route(gpointer data) {
  auto* route = static_cast<Route*>(data);
  g_weak_ref_clear(&route->owner);
  delete route;
}

bool is_stream_error(GstMessage* message) {
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return false;
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  const bool stream = error != nullptr && error->domain == GST_STREAM_ERROR;
  if (error != nullptr) g_error_free(error);
  return stream;
}

// A sync handler that drops a message owns it, and hands it on as it is: one reference more would keep the
// message alive for good, and with it its source and the element a structure change names (the demuxer).
GstBusSyncReply route_message(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  auto* route = static_cast<Route*>(data);
  if (is_stream_error(message)) {
    if (auto* owner = static_cast<GstElement*>(g_weak_ref_get(&route->owner))) {
      gst_element_post_message(owner, message);
      gst_object_unref(owner);
      return GST_BUS_DROP;
    }
  }
  gst_bus_post(route->child_bus.get(), message);
  return GST_BUS_DROP;
}

// "deep-element-added": the element has joined `sub_bin` (which gave it its child bus) and is not started.
void on_demuxer_errors_element_added(GstBin* /*bin*/, GstBin* sub_bin, GstElement* element, gpointer /*data*/) {
  if (!gst_callbacks::is_demuxer(element)) return;
  auto child_bus = orva_core::GstBusRef::adopt(gst_element_get_bus(element));
  if (!child_bus) return;
  // Without the asynchronous side a bus holds no poll descriptor (as a bin's own child bus).
  auto own =
      orva_core::GstBusRef::adopt(static_cast<GstBus*>(g_object_new(GST_TYPE_BUS, "enable-async", FALSE, nullptr)));
  auto* route = new Route{.child_bus = std::move(child_bus), .owner = {}};
  g_weak_ref_init(&route->owner, sub_bin);
  gst_bus_set_sync_handler(own.get(), route_message, route, free_route);
  gst_element_set_bus(element, own.get());
}

// The qdata a decodebin holds the codec of its undecodable picture stream under.
GQuark undecodable_quark() {
  static const GQuark quark = g_quark_from_static_string("orva-undecodable-pictures");
  return quark;
}

// decodebin's "unknown-type": a stream no decoder takes.
void on_demuxer_errors_unknown_type(GstElement* decodebin, GstPad* /*pad*/, GstCaps* caps, gpointer /*data*/) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return;
  if (!gst_callbacks::is_picture_stream(gst_structure_get_name(gst_caps_get_structure(caps, 0)))) return;
  gchar* codec = gst_pb_utils_get_codec_description(caps);
  if (codec == nullptr) codec = gst_caps_to_string(caps);
  g_object_set_qdata_full(G_OBJECT(decodebin), undecodable_quark(), codec, g_free);
}

}  // namespace

bool gst_callbacks::is_demuxer(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return false;
  const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
  return klass != nullptr && std::string_view(klass).find("Demux") != std::string_view::npos;
}

bool gst_callbacks::decodes_pictures(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return false;
  const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
  if (klass == nullptr) return false;
  const std::string_view k(klass);
  return k.find("Decoder") != std::string_view::npos &&
         (k.find("Video") != std::string_view::npos || k.find("Image") != std::string_view::npos);
}

void keep_demuxer_errors(GstElement* bin) {
  if (bin == nullptr || !GST_IS_BIN(bin)) return;
  g_signal_connect(bin, "deep-element-added", G_CALLBACK(on_demuxer_errors_element_added), nullptr);
}

void note_undecodable_pictures(GstElement* decodebin) {
  if (decodebin == nullptr) return;
  gst_pb_utils_init();
  g_signal_connect(decodebin, "unknown-type", G_CALLBACK(on_demuxer_errors_unknown_type), nullptr);
}

std::string undecodable_pictures(GstElement* bin) {
  if (bin == nullptr) return {};
  if (const auto* codec = static_cast<const gchar*>(g_object_get_qdata(G_OBJECT(bin), undecodable_quark()))) {
    return codec;
  }
  if (!GST_IS_BIN(bin)) return {};
  std::string found;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (found.empty() && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    const auto* codec =
        static_cast<const gchar*>(g_object_get_qdata(G_OBJECT(g_value_get_object(&item)), undecodable_quark()));
    if (codec != nullptr) found = codec;
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return found;
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
