#include <gtest/gtest.h>

#include "LensView.h"

TEST(LensView, Placeholder) {}
