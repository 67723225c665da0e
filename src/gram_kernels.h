// Sums over the rows of a block of a column-major matrix, for the
// reference BLAS whose level-3 routines are plain scalar loops: register-
// blocked so that the compiler pipelines them without reassociating.
#ifndef BROLVANE_GRAM_KERNELS_H
#define BROLVANE_GRAM_KERNELS_H

// A leading dimension of at least rows for a block of p columns that keeps
// the columns of a strip of rows out of each other's cache sets.
int blockLead(int rows);

// The upper triangle of G (p x p) += A'A, A rows x p, leading dimension lda.
void gramAdd(int rows, int p, const double *A, int lda, double *G);

// b (p) += A'v.
void crossVecAdd(int rows, int p, const double *A, int lda, const double *v, double *b);

// A := A R^-1 in place, R upper triangular p x p (leading dimension p) with
// a nonzero diagonal, and h_i = the squared norm of row i of the result.
void solveRowsLeverage(int rows, int p, const double *R, double *A, int lda, double *h);

#endif
