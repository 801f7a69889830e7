#pragma once

// bench/ still includes this by its old path; goes once it follows.
#include "support/heap_bytes.hpp"
