// Status values of the noise-suppressor and gain-control handle functions.
#ifndef KORVALE_FRONTEND_HANDLE_STATUS_H_
#define KORVALE_FRONTEND_HANDLE_STATUS_H_

enum {
  kHandleSuccess = 1,
  kHandleMissing = 2,  // no handle given
  kHandleRefused = 4,  // unsupported rate or frame size, unknown name, bad value
};

#endif  // KORVALE_FRONTEND_HANDLE_STATUS_H_
