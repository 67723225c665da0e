# Calls every entry under gctorture in a lean child process (a GC at every
# allocation is slow in a large heap) and saves the results for the parent.
suppressPackageStartupMessages(library(Brolvane))
args <- commandArgs(TRUE)
inputs <- readRDS(args[1])
ns <- asNamespace("Brolvane")
# the row engine's entries on data frames and with its strategies forced
if (!is.null(inputs$frame)) {
  got <- with(inputs, {
    gctorture(TRUE)
    got <- list(
      frameDup = duplicatedRows(frame),
      frameLast = duplicatedRows(frame, TRUE),
      frameGroups = rowGroups(frame),
      frameFirst = anyDuplicatedRows(frame),
      frameUnique = uniqueRows(frame),
      mixedStrings = duplicatedRows(strings),
      sorted = as.vector(.Call(ns$.native$rowTable, xd, NULL, FALSE, 1L, 0L)),
      overBudget = as.vector(.Call(ns$.native$rowTable, frame, nrow(frame), TRUE, 0L, 1L)),
      refused = tryCatch(duplicatedRows(data.frame(a = 1:2, z = 1i)), error = conditionMessage),
      packed = as.vector(.Call(ns$.native$rowTable, xi, NULL, FALSE, 1L, c(100L, 2L))),
      direct = as.vector(.Call(ns$.native$rowTable, xi, NULL, TRUE, 0L, c(100L, 3L))),
      refined = rowGroups(wide),
      refinedFirst = anyDuplicatedRows(wide, TRUE),
      coded = as.vector(.Call(ns$.native$rowTable, xd, NULL, TRUE, 1L, c(100L, 7L))),
      codedFrame = as.vector(.Call(ns$.native$rowTable, frame, nrow(frame), FALSE, 0L, c(100L, 7L)))
    )
    gctorture(FALSE)
    got
  })
  saveRDS(got, args[2])
  quit(save = "no")
}
got <- with(inputs, {
  gctorture(TRUE)
  got <- list(
    glmBias = glmBias(X, d),
    getGlmBias = { Xc <- X + 0; .Call(ns$C_getGlmBias, Xc, d, nrow(X), ncol(X)) },
    fit = glmBias(fit),
    dup = duplicatedRows(xd),
    dupLast = duplicatedRows(xd, TRUE),
    dupInt = duplicatedRows(xi),
    uniq = uniqueRows(xd),
    dupCall = .Call(ns$C_dupRowNumMat, xd, NA),
    wide = glmBias(Xwide, dwide),
    step = local({
      s <- .Call(ns$.native$brStep, X, d, d, d, d, 1e-11, d / 10, FALSE)
      list(s$coefficients, s$newton)
    }),
    groups = rowGroups(xd),
    first = anyDuplicatedRows(xd, TRUE),
    named = duplicatedRows(xn),
    br = coef(glm(y ~ u, family = poisson, method = "biasReducedFit", type = "median")),
    groupsExtra = .Call(ns$.native$rowScan, xd, FALSE, 1L, c(1, 1, 2, 2, 2)),
    negbin = ns$brNegbinMoments(c(0.5, 3, 40), c(1, 2, 0.5), 0.4),
    collapsed = local({
      f <- glm(yb ~ k, family = binomial, method = "biasReducedFit", start = c(0, 0, 0))
      # the effects read one by one, then the QR written out for qr.qty()
      list(coef(f), summary(f)$coefficients, unname(f$effects + 0), hatvalues(f),
           qr.qty(f$qr, yb), f$patterns,
           # the vectors of the rows, written out
           unname(f$linear.predictors + f$residuals + f$weights + f$prior.weights),
           unname(f$fitted.values))
    }),
    joint = list(confint(brfit, "u"), confint(brfit, "u", method = "score"), profile(brfit, "u")$u$z)
  )
  gctorture(FALSE)
  got
})
saveRDS(got, args[2])
