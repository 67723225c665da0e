#' Release the workspace of glmBias()
#'
#' [glmBias()] keeps one native workspace, sized for the number of rows and
#' columns of its last matrix (up to 333 columns), and reuses it while that
#' size stays the same; it is set up again when the size changes and released
#' when the package is unloaded. `glmBiasRelease()` frees it now, for instance
#' after a very large computation. The next call of [glmBias()] sets it up
#' again.
#'
#' @return `NULL`, invisibly.
#' @export
#' @examples
#' X <- cbind(1, c(0.5, 1.2, 2.2, 3.1, 4.4))
#' glmBias(X, d = rep(2, 5))
#' glmBiasRelease()
glmBiasRelease <- function() {
  .C(C_finalQRdecomp)
  invisible(NULL)
}
