// Service addresses: the release's built-in defaults and the rules that turn
// what the user gives into the base addresses the program stores and uses.
// Pure functions (model_api_url reads config.json); safe from any thread.
#pragma once

#include <string>
#include <string_view>

struct AppEnv;

// The release's relay, model API and web app base addresses. The web app
// default is what web_app_url_for_relay derives from the relay default.
std::string default_relay_url();
std::string default_api_url();
std::string default_app_url();

// White space trimmed from both ends, then every trailing "/" removed (white
// space that this uncovers stays).
std::string trim_base_url(std::string_view text);

// The web app beside a relay: a host "relay.<rest>" becomes "app.<rest>",
// with no path, query or fragment; anything else gives default_app_url().
std::string web_app_url_for_relay(std::string_view relay_url);

// Whether the text may be handed to the system's page opener: an http(s) URL
// with a host, printable ASCII only, none of & | < > ^ " % ` '.
bool is_openable_url(std::string_view text);

// The model API's base address: config.json's api_url as stored, else
// KIV_API_URL or the default through trim_base_url. Never fails.
std::string model_api_url(const AppEnv& env);
