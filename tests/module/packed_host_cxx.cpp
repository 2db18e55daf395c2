// SPDX-License-Identifier: Apache-2.0
// The packed host compiled as C++.
#include "packed_host.c"
