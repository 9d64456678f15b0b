/* In-process control of the MTD stand-in, for test programs that link
 * libmtdsim.so directly (its open/read/ioctl/... then stand in for the C
 * library's throughout the process). */
#ifndef MTDSIM_H
#define MTDSIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Re-reads the MTDSIM_* environment, resets the fault and power-cut
 * counters and closes every stand-in descriptor. Returns 0, or -1 after
 * printing the problem to stderr; the stand-in then passes everything
 * through until the next successful reset. */
int mtdsim_reset(void);

#ifdef __cplusplus
}
#endif

#endif
