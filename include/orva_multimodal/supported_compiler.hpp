// orva_multimodal/supported_compiler.hpp: stops a compiler that cannot build code against this library,
// with a message that names the ones that can. Included by the umbrella headers (exceptions.hpp,
// builder.hpp, schema.hpp, media_toolkit.hpp).
#pragma once

// g++ before 13 miscompiles the coroutines of these headers: it destroys a bitwise copy of a temporary
// held in a co_await expression, corrupting the heap (and g++ 12 stops on some of them with "array used as
// initializer ... bailing out").
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#error "orva_multimodal needs clang++ 14 or later, or g++ 13 or later: g++ before 13 miscompiles its coroutines. Build with clang++ (CXX=clang++, or -DCMAKE_CXX_COMPILER=clang++)."
#endif
