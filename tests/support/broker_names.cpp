// Queues and exchanges of a test's own on the shared broker (see broker_names.h).
#include "support/broker_names.h"

void BrokerNamesTest::SetUp() { ASSERT_TRUE(client.ok()) << client.error(); }

void BrokerNamesTest::TearDown() {
    BrokerClient cleaner;  // a fresh channel, whatever the test left of the other
    for (const std::string &queue : queues) cleaner.delete_queue(queue);
    for (const std::string &exchange : exchanges) cleaner.delete_exchange(exchange);
}

std::string BrokerNamesTest::queue(const std::string &what) {
    queues.push_back(unique_name(what));
    return queues.back();
}

std::string BrokerNamesTest::exchange(const std::string &what) {
    exchanges.push_back(unique_name(what));
    return exchanges.back();
}
