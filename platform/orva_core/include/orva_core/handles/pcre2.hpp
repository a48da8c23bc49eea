// orva_core/handles/pcre2.hpp: owners for PCRE2 (8-bit) handles.
//   orva_core::Pcre2Code code(pcre2_compile(...));   orva_core::Pcre2MatchData md(pcre2_match_data_create(8, nullptr));
// Prefer the compiled-pattern wrapper of the library's text helpers; these owners are for the rare code
// that drives PCRE2 itself (contexts, JIT stacks). Link PCRE2 where you include this header.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "orva_core/c_handle.hpp"

namespace orva_core {

using Pcre2Code = CHandle<pcre2_code, pcre2_code_free>;
using Pcre2MatchData = CHandle<pcre2_match_data, pcre2_match_data_free>;
using Pcre2MatchContext = CHandle<pcre2_match_context, pcre2_match_context_free>;
using Pcre2CompileContext = CHandle<pcre2_compile_context, pcre2_compile_context_free>;
using Pcre2JitStack = CHandle<pcre2_jit_stack, pcre2_jit_stack_free>;

}  // namespace orva_core
