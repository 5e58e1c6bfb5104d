// A test that uses queues and exchanges of its own on the shared test broker: each name
// it asks for is unique to the test and is deleted when the test ends, and `client` is a
// broker client for the test's own checks. Test main thread only.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/broker_client.h"

class BrokerNamesTest : public testing::Test {
  protected:
    void SetUp() override;
    // Deletes every queue and exchange named by queue() and exchange(), on a fresh channel
    // whatever the test left of the client's.
    void TearDown() override;

    // A queue / exchange name unique to the test (unique_name), deleted when the test ends.
    std::string queue(const std::string &what);
    std::string exchange(const std::string &what);

    BrokerClient client;
    std::vector<std::string> queues, exchanges;
};
