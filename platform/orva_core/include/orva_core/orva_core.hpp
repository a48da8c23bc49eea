// orva_core/orva_core.hpp: everything of the core platform layer in one include.
#pragma once

#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/object.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/record.hpp"
#include "orva_core/retry.hpp"
#include "orva_core/schema/multimodal.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/validation.hpp"
