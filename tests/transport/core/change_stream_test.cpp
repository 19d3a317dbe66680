/*
 * Checks that ChangeStream calls each listener on notify until its subscription is cancelled or
 * the stream closes. A listener that throws must not stop the others. Close callbacks run once,
 * and a listener may cancel itself during its own call.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/change_stream.h"

using namespace zorim;

TEST(ChangeStreamTest, ListenersAreToldUntilTheyCancelOrTheStreamCloses) {
    ChangeStream stream;
    int first = 0, second = 0, closedFirst = 0;
    auto a = stream.listen([&] { ++first; }, [&] { ++closedFirst; });
    auto b = stream.listen([&] {
        ++second;
        throw std::runtime_error("listener failed"); // the others are still told
    });
    stream.notify();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    b.cancel();
    stream.notify();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(stream.listenerCount(), 1u);

    // Closing twice runs the close callback only once, and a notify after close reaches no
    // listener.
    stream.close();
    stream.close();
    stream.notify();
    EXPECT_EQ(closedFirst, 1);
    EXPECT_EQ(first, 2);
    bool lateClosed = false;
    // A listener added after close has its close callback run at once.
    auto late = stream.listen([] {}, [&] { lateClosed = true; });
    EXPECT_TRUE(lateClosed);
}

TEST(ChangeStreamTest, ListenerMayCancelItselfWhileBeingTold) {
    ChangeStream stream;
    int told = 0;
    ChangeStream::Subscription self;
    self = stream.listen([&] {
        ++told;
        self.cancel();
    });
    stream.notify();
    stream.notify();
    EXPECT_EQ(told, 1);
}
