// The search of the engine in one include: parsing, patterns, relevance and
// column-sorted execution.
#pragma once

#include "engine/query/execute.h"
#include "engine/query/limits.h"
#include "engine/query/parse.h"
#include "engine/query/pattern.h"
#include "engine/query/sorted.h"
