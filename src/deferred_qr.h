// The QR and effects of a fit on covariate patterns, and the effects' names
// of any fit, written out when first read whole (deferred_qr.cpp).
#ifndef BROLVANE_DEFERRED_QR_H
#define BROLVANE_DEFERRED_QR_H

#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

// The classes, made once when the package loads.
void registerDeferredQR(DllInfo *dll);

// factor: the block of groupedFactorise's factorisation (G patterns, p
// columns); g: each row's pattern; w: the rows' working weights, whose
// square roots are the rows' factors. The m x p QR with qr, else the m
// effects of the working response sqrt(w) (eta - offset + residuals), the
// offsets NULL where all are 0. Holds the vectors it is given until it is
// written out, which must then not change; has no attributes.
SEXP deferredQR(SEXP factor, int G, int p, SEXP g, SEXP w, SEXP eta, SEXP offset, SEXP res,
                bool qr);

// The names of n effects: those of `first` (NULL or a character vector of
// at most n), then "".
SEXP deferredNames(SEXP first, R_xlen_t n);

#endif
