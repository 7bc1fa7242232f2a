// The shared binding layer of every corvel extension module.
#pragma once

#include "interop/arrays.hpp"
#include "interop/buffers.hpp"
#include "interop/client.hpp"
#include "interop/dates.hpp"
#include "interop/functions.hpp"
#include "interop/globals.hpp"
#include "interop/labels.hpp"
#include "interop/messages.hpp"
#include "interop/module.hpp"
#include "interop/native_kernel.hpp"
#include "interop/pyclass.hpp"
#include "interop/pyobjects.hpp"
#include "interop/recursion.hpp"
#include "interop/unstack.hpp"
