#pragma once
// The command handler of the application: the seven commands the page reaches the native side by, their
// arguments read under the shared contract, their answers sent through the call's responder.
#include "app/application.hpp"

namespace zavo::app {

// Takes one admitted call. False (the call dropped unanswered) when the name is none of the seven, matched
// whole and byte for byte. get_file_serve_url is answered before this returns; the six others run as tasks
// on the application's runtime and answer when their body ends.
bool invoke_handler(Application& app, Call& call);

}  // namespace zavo::app
