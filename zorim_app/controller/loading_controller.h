#pragma once

#include <QProperty>

#include "app/app_component.h"

namespace zorim::app {

/// Holds the flag that keeps the interface on its loading page until start-up has finished.
class LoadingController : public AppComponent {
    Q_OBJECT

public:
    using AppComponent::AppComponent;

    QProperty<bool> loading{true};
};

} // namespace zorim::app
