// A test fixture with a private, empty runtime directory for the probe.
#pragma once

#include <gtest/gtest.h>

#include "support/probe_process.h"

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { runtime_ = makeTempDirectory(); }
    void TearDown() override { removeTree(runtime_); }
    std::vector<std::string> environment() const { return isolatedEnvironment(runtime_); }
    std::string runtime_;
};
