/*
 * Tests observe and replaceWith over QProperty. observe calls back only on later changes, never at
 * subscription. It returns an unsubscribe function that can safely be called twice. Subscribing
 * inside a binding adds no dependency to that binding.
 */
#include "app/reactive.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace zorim::app;

namespace {

TEST(ReactiveTest, ObserveSkipsTheFirstDeliveryAndStopsOnUnsubscribe) {
    QProperty<int> value(1);
    std::vector<int> seen;
    auto unsubscribe = observe(value, [&](int v) { seen.push_back(v); });
    EXPECT_TRUE(seen.empty()) << "no call at subscription";
    value = 2;
    // Assigning an equal value delivers nothing, so 2 is recorded once.
    value = 2; // unchanged: no delivery
    value = 3;
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
    unsubscribe();
    value = 4;
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
    unsubscribe(); // a second call is harmless
}

TEST(ReactiveTest, ObserveComputedValueDeliversTheNewValue) {
    QProperty<int> base(2);
    QProperty<int> doubled;
    doubled.setBinding([&] { return base.value() * 2; });
    std::vector<int> seen;
    // Changing base recomputes doubled, and the observer receives the recomputed value 10.
    auto unsubscribe = observe(doubled, [&](int v) { seen.push_back(v); });
    base = 5;
    EXPECT_EQ(seen, (std::vector<int>{10}));
}

TEST(ReactiveTest, ObservingInsideAComputedValueAddsNoDependency) {
    QProperty<int> source(1);
    std::vector<int> seen;
    std::function<void()> unsubscribe;
    int evaluations = 0;
    QProperty<int> computed;
    computed.setBinding([&] {
        ++evaluations;
        // The subscription is made during the binding's first evaluation. Later changes to source
        // reach the observer but must not re-evaluate computed.
        if (!unsubscribe) unsubscribe = observe(source, [&](int v) { seen.push_back(v); });
        return 0;
    });
    const int before = evaluations;
    source = 2;
    EXPECT_EQ(evaluations, before) << "the subscription made the computed value depend on the source";
    EXPECT_EQ(seen, (std::vector<int>{2}));
}

TEST(ReactiveTest, ReplaceWithNotifiesOnce) {
    QProperty<QList<int>> list;
    int notified = 0;
    auto unsubscribe = observe(list, [&](const QList<int> &) { ++notified; });
    const std::vector<int> items{1, 2, 3};
    // Three items are written in one replacement, which notifies once rather than once per item.
    replaceWith(list, items);
    EXPECT_EQ(list.value(), (QList<int>{1, 2, 3}));
    EXPECT_EQ(notified, 1);
}

} // namespace
