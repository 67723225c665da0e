#' Brolvane: fast GLM bias, bias-reduced GLM fitting and duplicated rows
#'
#' `glmBias()` computes the first-order bias of a generalised linear model's
#' maximum-likelihood estimate from a weighted design matrix and the family's
#' divisors. `glm(..., method = "biasReducedFit")` fits bias-reduced
#' generalised linear models, with intervals and tests that hold under
#' separation ([biasReducedFit-inference]). `duplicatedRows()`,
#' `uniqueRows()`, `rowGroups()` and `anyDuplicatedRows()` find repeated
#' rows of a numeric matrix or a data frame.
#'
#' @keywords internal
#' @useDynLib Brolvane, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
