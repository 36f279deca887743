// The support library's insides that only its own modules and the tests
// reach.
//
//   option_reset      the option parser back to its start-of-program state
//   block_pool_free   free bytes left in block_alloc's static pool
#ifndef SUPPORT_INTERNAL_H
#define SUPPORT_INTERNAL_H

#include <stdint.h>

void option_reset(void);
uint32_t block_pool_free(void);

#endif
