// The tests' precompiled header: the program's own, and the test framework every test file
// includes (parsed once rather than in each of them).
#pragma once

#include "../src/pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
