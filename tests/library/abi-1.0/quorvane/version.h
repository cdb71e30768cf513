/* SPDX-License-Identifier: MIT */
/* The project's version, from the build. Generated: edit the project() line of CMakeLists.txt. */
#ifndef QUORVANE_VERSION_H
#define QUORVANE_VERSION_H

#define QUORVANE_VERSION_MAJOR 1
#define QUORVANE_VERSION_MINOR 0
#define QUORVANE_VERSION_PATCH 0
#define QUORVANE_VERSION_STRING "1.0.0"

#endif /* QUORVANE_VERSION_H */
