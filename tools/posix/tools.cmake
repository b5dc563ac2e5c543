# SPDX-License-Identifier: MIT
# The tools on Linux need nothing beyond their sources.
