// The tests' own heavy headers on top of the libraries' ones (see pch_lib.h).
#include "pch_lib.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
