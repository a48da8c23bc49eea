// orva_core/handles/libxml2.hpp: the owners of libxml2 documents and of the strings it hands out.
//   orva_core::XmlDocPtr doc(xmlReadMemory(...));
//   orva_core::XmlCharPtr text(xmlNodeGetContent(node));
// Link libxml2 where you include this header.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "orva_core/c_handle.hpp"

namespace orva_core {
namespace detail {
// xmlFree is a variable (the allocator libxml2 was set up with), not a function: call it through one.
inline void free_xml_char(xmlChar* text) noexcept { xmlFree(text); }
}  // namespace detail

using XmlDocPtr = CHandle<xmlDoc, xmlFreeDoc>;
using XmlCharPtr = CHandle<xmlChar, detail::free_xml_char>;

}  // namespace orva_core
