// Puts the process-wide board store back to its process-start state between tests:
// rings and the fault table released, every channel, input, output and fault source
// record zeroed. Must not run while another thread uses the store.
#pragma once

void test_store_reset();
