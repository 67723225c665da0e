test_that("every entry gives the right result under gctorture", {
  skip_if(nzchar(Sys.getenv("BROLVANE_SKIP_GCTORTURE")), "gctorture skipped by request")
  set.seed(21)
  y <- rpois(15, 4)
  u <- seq(-1, 1, length.out = 15)
  inputs <- list(X = designMatrix(20, 3), d = seq(1, 2, length.out = 20),
                 xd = rbind(c(1, NA), c(NaN, 2), c(1, NA), c(-0, 0), c(0, 0)),
                 xi = matrix(c(1L, 2L, 1L, 3L, 4L, 3L), 3),
                 fit = glm(y ~ u, family = poisson), y = y, u = u,
                 Xwide = designMatrix(340, 334), dwide = seq(1, 2, length.out = 340),
                 xn = rbind(a = c(1, 2), b = c(1, 2)),
                 yb = rep(c(0, 1, 1, 0, 1, 0), 5), k = factor(rep(1:3, 10)),
                 brfit = glm(y ~ u, family = poisson, method = "biasReducedFit"))
  colnames(inputs$X) <- c("a", "b", "c")
  want <- with(inputs, list(
    glmBias = plainBias(X, d), getGlmBias = unname(plainBias(X, d)),
    fit = plainBias(sqrt(fit$fitted.values) * model.matrix(fit), sqrt(fit$fitted.values)),
    dup = as.vector(duplicated(xd)), dupLast = as.vector(duplicated(xd, fromLast = TRUE)),
    dupInt = c(FALSE, FALSE, TRUE), uniq = xd[-c(3, 5), ],
    dupCall = c(TRUE, FALSE, FALSE, TRUE, FALSE),
    wide = plainBias(Xwide, dwide),
    # the step's coefficients: least squares of d + d h on d * X, plus the
    # median term, computed here the O(n p^3) way; and the same solved with
    # the information whose row weights lack d / 10 of theirs
    step = local({
      Xw <- d * X
      C <- solve(crossprod(Xw))
      h <- rowSums((Xw %*% C) * Xw)
      G <- Xw %*% C
      b <- unname(drop(C %*% crossprod(Xw, d + d * h)) + colSums(d * G^3) / diag(C))
      list(b, unname(drop(solve(crossprod(Xw, (1 - d / 10) * Xw), crossprod(Xw) %*% b))))
    }),
    groups = structure(c(1L, 2L, 1L, 3L, 3L), n = 3L), first = 4L,
    named = c(a = FALSE, b = TRUE),
    br = coef(glm(y ~ u, family = poisson, method = "biasReducedFit", type = "median")),
    groupsExtra = structure(c(1L, 2L, 3L, 4L, 4L), n = 4L),
    negbin = asNamespace("Brolvane")$brNegbinMoments(c(0.5, 3, 40), c(1, 2, 0.5), 0.4),
    collapsed = local({
      f <- glm(yb ~ k, family = binomial, method = "biasReducedFit", start = c(0, 0, 0),
               collapse = FALSE)
      list(coef(f), summary(f)$coefficients, unname(f$effects), hatvalues(f),
           qr.qty(f$qr, yb), 3L,
           unname(f$linear.predictors + f$residuals + f$weights + f$prior.weights),
           unname(f$fitted.values))
    }),
    joint = list(confint(brfit, "u"), confint(brfit, "u", method = "score"), profile(brfit, "u")$u$z)))

  expect_equal(underGctorture(inputs), want, tolerance = 1e-10)
})
