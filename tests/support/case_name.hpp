// Names parameterised test cases after the `name` member of their case.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tav::testing {

struct case_name {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& p) const {
    return std::string(p.param.name);
  }
};

}  // namespace tav::testing
