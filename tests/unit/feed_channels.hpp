#pragma once

// bench/ still includes this by its old path; goes once it follows.
#include "support/feed_channels.hpp"
