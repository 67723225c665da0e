#' Brolvane: fast first-order GLM bias and duplicated matrix rows
#'
#' `glmBias()` computes the first-order bias of a generalised linear model's
#' maximum-likelihood estimate from a weighted design matrix and the family's
#' divisors. `duplicatedRows()` and `uniqueRows()` find repeated rows of a
#' numeric matrix.
#'
#' @keywords internal
#' @useDynLib Brolvane, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
