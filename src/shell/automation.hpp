#pragma once

#include <functional>

#include "appconfig/app_config.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace vantorel::shell {

// Whether this start asked for remote control by a WebDriver session
// (VANTOREL_AUTOMATION=1). Only then may the inspector variables stay set.
bool automation_requested();

// Lets a WebDriver session drive the main view: the context accepts automation
// and each session's new browsing context is the view `main_view` returns.
void enable_automation(WebKitWebContext* context, const appconfig::ProductInfo& product,
                       std::function<WebKitWebView*()> main_view);

}  // namespace vantorel::shell
