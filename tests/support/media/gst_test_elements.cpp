/*
 * Builds three GStreamer elements that fail or stall in a fixed way, plus a tracer that calls a
 * test's function before pads are linked. The elements are GObject types that plugin_init
 * registers by name, so pipeline descriptions can use them once register_gst_test_elements has
 * run. The hook takes another path: ScopedBeforePadLink puts the function in a mutex-guarded slot,
 * and before_pad_link reads that slot on whichever thread is linking. Both registrations happen at
 * most once per process, while the slot is filled and emptied with each scoped object.
 */
#include "support/media/gst_test_elements.hpp"

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <utility>

namespace {

// Shared by the source pad templates of all three elements, so each one presents itself as an
// H.264 encoder to whatever links after it.
constexpr const char* kH264Caps = "video/x-h264, stream-format=(string)avc, alignment=(string)au";

// ---- orvafailready ----

struct OrvaFailReady {
  // The parent structure has to be the first member, because GObject casts the same pointer
  // between the base and derived types.
  GstElement parent;
};
struct OrvaFailReadyClass {
  GstElementClass parent_class;
};

GType orva_fail_ready_get_type();
// The macro also generates orva_fail_ready_parent_class, through which the state change override
// reaches GstElement's own implementation.
G_DEFINE_TYPE(OrvaFailReady, orva_fail_ready, GST_TYPE_ELEMENT)

GstStateChangeReturn fail_ready_change_state(GstElement* element, GstStateChange transition) {
  // Only this transition is refused, so the element can be created and added to a pipeline, and
  // the failure shows when the pipeline is started. Other transitions go to the parent class,
  // which does the real state work.
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) return GST_STATE_CHANGE_FAILURE;
  return GST_ELEMENT_CLASS(orva_fail_ready_parent_class)->change_state(element, transition);
}

void orva_fail_ready_class_init(OrvaFailReadyClass* klass) {
  auto* element_class = GST_ELEMENT_CLASS(klass);
  element_class->change_state = fail_ready_change_state;
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string("video/x-raw")));
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(kH264Caps)));
  gst_element_class_set_static_metadata(element_class, "Failing encoder", "Codec/Encoder/Video",
                                        "Refuses the READY state", "orva tests");
}

void orva_fail_ready_init(OrvaFailReady* /*self*/) {}

// ---- orvaerror ----

struct OrvaError {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* srcpad;
  // Selects the error domain, 0 to 3, as mapped in orva_error_chain.
  gint domain;
  gint code;
};
struct OrvaErrorClass {
  GstElementClass parent_class;
};

GType orva_error_get_type();
G_DEFINE_TYPE(OrvaError, orva_error, GST_TYPE_ELEMENT)

enum { PROP_0, PROP_DOMAIN, PROP_CODE };

GstFlowReturn orva_error_chain(GstPad* /*pad*/, GstObject* parent, GstBuffer* buffer) {
  auto* self = reinterpret_cast<OrvaError*>(parent);
  // A chain function owns the buffer it receives, so it must release it even when it reports
  // failure.
  gst_buffer_unref(buffer);
  // The last branch covers 3, the default. For example, domain=2 with code=3 posts
  // GST_RESOURCE_ERROR_NOT_FOUND.
  const GQuark domain = self->domain == 0   ? GST_CORE_ERROR
                        : self->domain == 1 ? GST_LIBRARY_ERROR
                        : self->domain == 2 ? GST_RESOURCE_ERROR
                                            : GST_STREAM_ERROR;
  GError* error = g_error_new_literal(domain, self->code, "test element failure");
  // The message takes its own copy of the error, so the local one is still freed below. Posting
  // comes before the return, so this error is sent before upstream elements learn of the failure
  // and post errors of their own.
  gst_element_post_message(GST_ELEMENT(self), gst_message_new_error(GST_OBJECT(self), error, "posted by orvaerror"));
  g_error_free(error);
  return GST_FLOW_ERROR;
}

// GObject checks a value against the ranges in the param specs before calling this, so domain
// stays within 0 to 3 and code within 0 to 100.
void orva_error_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<OrvaError*>(object);
  if (id == PROP_DOMAIN) {
    self->domain = g_value_get_int(value);
  } else if (id == PROP_CODE) {
    self->code = g_value_get_int(value);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void orva_error_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<OrvaError*>(object);
  if (id == PROP_DOMAIN) {
    g_value_set_int(value, self->domain);
  } else if (id == PROP_CODE) {
    g_value_set_int(value, self->code);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void orva_error_class_init(OrvaErrorClass* klass) {
  auto* gobject_class = G_OBJECT_CLASS(klass);
  gobject_class->set_property = orva_error_set_property;
  gobject_class->get_property = orva_error_get_property;
  g_object_class_install_property(gobject_class, PROP_DOMAIN,
                                  g_param_spec_int("domain", "domain", "error domain", 0, 3, 3, G_PARAM_READWRITE));
  g_object_class_install_property(gobject_class, PROP_CODE,
                                  g_param_spec_int("code", "code", "error code", 0, 100, 1, G_PARAM_READWRITE));
  auto* element_class = GST_ELEMENT_CLASS(klass);
  // Accepting any caps lets the element follow any source or converter, whatever format the test
  // pipeline produces.
  gst_element_class_add_pad_template(element_class,
                                     gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_new_any()));
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(kH264Caps)));
  gst_element_class_set_static_metadata(element_class, "Failing element", "Codec/Encoder/Video",
                                        "Posts an error on its first buffer", "orva tests");
}

void orva_error_init(OrvaError* self) {
  auto* klass = GST_ELEMENT_GET_CLASS(self);
  self->sinkpad = gst_pad_new_from_template(gst_element_class_get_pad_template(klass, "sink"), "sink");
  gst_pad_set_chain_function(self->sinkpad, orva_error_chain);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_template(gst_element_class_get_pad_template(klass, "src"), "src");
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
  // These repeat the defaults in the param specs, which GObject does not apply by itself because
  // the properties lack G_PARAM_CONSTRUCT. Change both places together.
  self->domain = 3;
  self->code = 1;
}

// ---- orvahold ----

// An H.264 "encoder" that takes every buffer and event and passes nothing on: a run through it never ends.
struct OrvaHold {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* srcpad;
};
struct OrvaHoldClass {
  GstElementClass parent_class;
};

GType orva_hold_get_type();
G_DEFINE_TYPE(OrvaHold, orva_hold, GST_TYPE_ELEMENT)

GstFlowReturn orva_hold_chain(GstPad* /*pad*/, GstObject* /*parent*/, GstBuffer* buffer) {
  // Released and reported as accepted, so upstream keeps producing instead of stopping on an
  // error.
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}

gboolean orva_hold_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  const GstEventType type = GST_EVENT_TYPE(event);
  // Returning TRUE tells the sender the event was handled. Because EOS stops here, a sink behind
  // this element never receives it and the pipeline cannot report its end. Other events, such as
  // stream-start and flushes, take the default path. The handler owns the event, hence the unref.
  if (type == GST_EVENT_EOS || type == GST_EVENT_SEGMENT || type == GST_EVENT_CAPS) {
    gst_event_unref(event);
    return TRUE;
  }
  return gst_pad_event_default(pad, parent, event);
}

void orva_hold_class_init(OrvaHoldClass* klass) {
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_pad_template(element_class,
                                     gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_new_any()));
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(kH264Caps)));
  gst_element_class_set_static_metadata(element_class, "Holding element", "Codec/Encoder/Video", "Passes nothing on",
                                        "orva tests");
}

void orva_hold_init(OrvaHold* self) {
  auto* klass = GST_ELEMENT_GET_CLASS(self);
  self->sinkpad = gst_pad_new_from_template(gst_element_class_get_pad_template(klass, "sink"), "sink");
  gst_pad_set_chain_function(self->sinkpad, orva_hold_chain);
  // Without this handler the default one would forward EOS, and a run could finish.
  gst_pad_set_event_function(self->sinkpad, orva_hold_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_template(gst_element_class_get_pad_template(klass, "src"), "src");
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

// ---- the hook before a pad link ----

// A tracer whose one hook runs the test's function before every pad link, on the linking thread.
struct OrvaLinkTracer {
  GstTracer parent;
};
struct OrvaLinkTracerClass {
  GstTracerClass parent_class;
};

GType orva_link_tracer_get_type();
// GstTracer is abstract, so a concrete subclass is needed to have an object to register the hook
// with. It needs no setup of its own, which is why both init functions are empty.
G_DEFINE_TYPE(OrvaLinkTracer, orva_link_tracer, GST_TYPE_TRACER)

void orva_link_tracer_class_init(OrvaLinkTracerClass* /*klass*/) {}
void orva_link_tracer_init(OrvaLinkTracer* /*self*/) {}

using LinkHook = std::function<void(GstPad*, GstPad*)>;

std::mutex& link_hook_mutex() {
  static std::mutex m;
  return m;
}
// Read and written only under link_hook_mutex. Shared ownership lets a linking thread keep the
// function alive while the slot is cleared or replaced.
std::shared_ptr<const LinkHook>& link_hook() {
  static std::shared_ptr<const LinkHook> hook;
  return hook;
}
// Kept per thread, so a hook making links on one thread does not suppress the hook for links made
// on another.
thread_local bool in_link_hook = false;

// Runs synchronously inside gst_pad_link, so the link waits until the hook returns.
void before_pad_link(GstTracer* /*tracer*/, guint64 /*ts*/, GstPad* src, GstPad* sink) {
  if (in_link_hook) return;  // the links the hook makes itself
  std::shared_ptr<const LinkHook> hook;
  {
    // The lock covers only the copy. A hook may block until another thread has linked its pads,
    // and that thread needs this mutex too.
    const std::lock_guard lock(link_hook_mutex());
    hook = link_hook();
  }
  // The tracer stays registered after the scoped object is gone; an empty slot then lets links
  // proceed untouched.
  if (!hook) return;
  in_link_hook = true;
  (*hook)(src, sink);
  in_link_hook = false;
}

gboolean plugin_init(GstPlugin* plugin) {
  // GST_RANK_NONE keeps autoplugging elements such as decodebin from choosing these, so they
  // appear only where a pipeline names them. The first failed registration stops the chain and
  // makes the plugin fail to load.
  return static_cast<gboolean>(
      gst_element_register(plugin, "orvafailready", GST_RANK_NONE, orva_fail_ready_get_type()) != FALSE &&
      gst_element_register(plugin, "orvaerror", GST_RANK_NONE, orva_error_get_type()) != FALSE &&
      gst_element_register(plugin, "orvahold", GST_RANK_NONE, orva_hold_get_type()) != FALSE);
}

}  // namespace

namespace orva_test {

void register_gst_test_elements() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The static plugin goes into GStreamer's registry, so the library must be initialised first;
    // a test program that has already done so is left alone.
    if (gst_is_initialized() == FALSE) gst_init(nullptr, nullptr);
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "orvatest", "Elements for the tests", plugin_init,
                               "1.0", "LGPL", "orva", "orva", "https://example.invalid");
  });
}

ScopedBeforePadLink::ScopedBeforePadLink(std::function<void(GstPad* src, GstPad* sink)> hook) {
  // Ensures GStreamer is initialised before the tracer object is created.
  register_gst_test_elements();
  static std::once_flag once;
  // Registered on first use only: a tracer hook makes GStreamer look for hooks at every push from then on.
  std::call_once(once, [] {
    auto* tracer = static_cast<GstTracer*>(g_object_new(orva_link_tracer_get_type(), nullptr));
    gst_tracing_register_hook(tracer, "pad-link-pre", G_CALLBACK(before_pad_link));  // kept for the process
  });
  const std::lock_guard lock(link_hook_mutex());
  // There is a single slot, so a second live object would replace the first one's hook, and
  // destroying either would clear it.
  link_hook() = std::make_shared<const LinkHook>(std::move(hook));
}

ScopedBeforePadLink::~ScopedBeforePadLink() {
  // Links that start after this find no hook, but a call already under way keeps its own copy and
  // may outlast this object. Whatever the hook captures must stay valid until the linking threads
  // are done.
  const std::lock_guard lock(link_hook_mutex());
  link_hook().reset();
}

}  // namespace orva_test
