#pragma once

// bench/ still includes this by its old path; goes once it follows.
#include "support/relay_messages.hpp"
