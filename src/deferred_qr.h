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

// The rows' values of a fit on covariate patterns without offsets: each
// row's linear predictor, mean and working weight follow from its
// pattern's, and its working residual from its response too, so the
// object need not hold them row by row. kind: one of the enum below;
// patterns: G x 5 doubles, per pattern 0 + its linear predictor, the mean
// and mu' there, e^(0 - its offset) (1 without) and the ratio of the
// working weight to the prior weight; g: each row's pattern; y, wt: the
// rows' response (double or integer) and prior weights (NULL for 1s). The values are those the row pass
// writes, bit for bit; rowResponse: y (integer) as doubles, with
// patterns and g NULL. Holds the vectors it is given until written out.
enum { rowEta = 0, rowMu = 1, rowResiduals = 2, rowWeights = 3, rowResponse = 4, rowFilled = 5 };
SEXP deferredRows(SEXP patterns, SEXP g, SEXP y, SEXP wt, int kind);

// n copies of v, written out when first read whole (a fit's prior weights
// not given).
SEXP deferredFilled(R_xlen_t n, double v);

// The names of n effects: those of `first` (NULL or a character vector of
// at most n), then "".
SEXP deferredNames(SEXP first, R_xlen_t n);

#endif
