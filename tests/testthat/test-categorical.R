# Fixtures: three ordered categories, a continuous and a factor covariate.
catData <- function(n = 40, seed = 11) {
  set.seed(seed)
  d <- data.frame(x = round(rnorm(n), 1), f = factor(sample(c("u", "v", "w"), n, TRUE)))
  lat <- 0.8 * d$x + 0.5 * (d$f == "v") + rlogis(n)
  d$y <- cut(lat, c(-Inf, -0.6, 0.8, Inf), labels = c("lo", "mid", "hi"), ordered_result = TRUE)
  d$w <- sample(0:3, n, TRUE)
  d
}

ordCdf <- list(logit = plogis, probit = pnorm, cloglog = function(x) -expm1(-exp(x)),
               loglog = function(x) exp(-exp(-x)), cauchit = pcauchy)

# A fit of y ~ x + f, with the data's weights as values (not a column name,
# which a wrapper's frame would not find).
catFit <- function(fun, d, weighted = FALSE, ...) {
  args <- list(y ~ x + f, data = d, ...)
  if (weighted)
    args$weights <- d$w
  do.call(fun, args)
}

# The three models on one footing: a fit, the log-probabilities of its
# parameters, and those parameters as fitted.
catModels <- list(
  multinom = list(fit = function(d, ...) catFit(biasReducedMultinom, d, ...),
                  logpi = function(d) logpiBaseline(model.matrix(~ x + f, d), 3L),
                  theta = function(fit) as.vector(t(fit$coefficients))),
  adjacent = list(fit = function(d, ...) catFit(biasReducedAdjacent, d, ...),
                  logpi = function(d) logpiAdjacent(model.matrix(~ x + f, d), 3L),
                  theta = function(fit) unname(fit$coefficients)),
  parallel = list(fit = function(d, ...) catFit(biasReducedAdjacent, d, parallel = TRUE, ...),
                  logpi = function(d) logpiAdjacent(model.matrix(~ x + f, d), 3L, TRUE),
                  theta = function(fit) unname(fit$coefficients)),
  logit = list(fit = function(d, ...) catFit(biasReducedOrdinal, d, ...),
               logpi = function(d) logpiCumulative(model.matrix(~ x + f, d)[, -1], 3L),
               theta = function(fit) unname(fit$theta)),
  cloglog = list(fit = function(d, ...) catFit(biasReducedOrdinal, d, link = "cloglog", ...),
                 logpi = function(d) logpiCumulative(model.matrix(~ x + f, d)[, -1], 3L, ordCdf$cloglog),
                 theta = function(fit) unname(fit$theta))
)

test_that("maximum likelihood maximises the log-likelihood, as optim() finds it", {
  d <- catData()
  Y <- countsOf(d$y)
  for (name in names(catModels)) {
    mod <- catModels[[name]]
    fit <- mod$fit(d, type = "ML")
    lp <- mod$logpi(d)
    th <- mod$theta(fit)
    opt <- optim(th + 0.1, function(t) -sum(Y * lp(t)), method = "BFGS",
                 control = list(reltol = 1e-14, maxit = 1000))
    expect_true(fit$converged, info = name)
    expect_equal(th, opt$par, tolerance = 1e-4, info = name)
    expect_equal(fit$loglik, sum(Y * lp(th)), tolerance = 1e-10, info = name)
    expect_lte(-opt$value, fit$loglik + 1e-8)
  }
})

test_that("maximum likelihood equals nnet::multinom and MASS::polr", {
  skip_if_not_installed("nnet")
  skip_if_not_installed("MASS")
  d <- catData(200, seed = 5)
  m <- nnet::multinom(y ~ x + f, data = d, weights = w, trace = FALSE, reltol = 1e-14)
  fit <- biasReducedMultinom(y ~ x + f, data = d, weights = w, type = "ML")
  expect_equal(fit$coefficients, coef(m), tolerance = 1e-5)
  expect_equal(logLik(fit), logLik(m), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(unname(fitted(fit)), unname(fitted(m)), tolerance = 1e-5)
  for (link in c("logit", "probit", "cloglog", "loglog")) {
    method <- if (link == "logit") "logistic" else link
    p <- MASS::polr(y ~ x + f, data = d, weights = w, method = method)
    fit <- biasReducedOrdinal(y ~ x + f, data = d, weights = w, link = link, type = "ML")
    expect_equal(fit$coefficients, coef(p), tolerance = 1e-4, info = link)
    expect_equal(fit$zeta, p$zeta, tolerance = 1e-4, info = link)
    expect_equal(fit$loglik, as.numeric(logLik(p)), tolerance = 1e-7, info = link)
  }
})

test_that("the mean and median estimates solve the adjusted score enumerated over the categories", {
  d <- catData()
  Y <- countsOf(d$y)
  for (name in names(catModels)) for (type in c("mean", "median")) {
    mod <- catModels[[name]]
    fit <- mod$fit(d, type = type)
    expect_true(fit$converged, info = paste(name, type))
    s <- enumAdjustedScore(mod$theta(fit), mod$logpi(d), Y, type)
    expect_lt(max(abs(s)), 1e-5)
    # and not anywhere else
    s0 <- enumAdjustedScore(mod$theta(fit) + 0.05, mod$logpi(d), Y, type)
    expect_gt(max(abs(s0)), 1e-2)
  }
})

test_that("the mean estimate is equivariant: adjacent logits and other references are the multinomial's", {
  d <- catData()
  for (type in c("ML", "mean")) {
    B <- rbind(0, biasReducedMultinom(y ~ x + f, data = d, type = type)$coefficients)
    ac <- biasReducedAdjacent(y ~ x + f, data = d, type = type)$coefficients
    # log(pi_j / pi_j+1) = beta_j - beta_j+1
    expect_equal(unname(ac), as.vector(B[1:2, ] - B[2:3, ]), tolerance = 1e-7, info = type)
    expect_equal(names(ac)[1:3], c("lo:(Intercept)", "mid:(Intercept)", "lo:x"))
    Bh <- biasReducedMultinom(y ~ x + f, data = d, type = type, ref = "hi")$coefficients
    expect_equal(Bh, sweep(B, 2, B[3, ])[1:2, ], tolerance = 1e-7, ignore_attr = TRUE)
    expect_identical(rownames(Bh), c("lo", "mid"))
  }
})

test_that("with two categories every model is bias-reduced logistic regression", {
  d <- catData(30)
  d$b <- factor(d$y == "hi", labels = c("no", "yes"))
  for (type in c("ML", "mean", "median")) {
    g <- coef(glm(b ~ x + f, family = binomial, data = d, method = "biasReducedFit", type = type))
    mn <- biasReducedMultinom(b ~ x + f, data = d, type = type)$coefficients
    expect_equal(drop(mn), g, tolerance = 1e-7, info = type)
    for (parallel in c(FALSE, TRUE)) {
      ac <- biasReducedAdjacent(b ~ x + f, data = d, type = type, parallel = parallel)$coefficients
      expect_equal(unname(ac), -unname(g), tolerance = 1e-7, info = type)
    }
    od <- biasReducedOrdinal(b ~ x + f, data = d, type = type)
    expect_equal(c(-od$zeta, od$coefficients), g, tolerance = 1e-7, ignore_attr = TRUE)
  }
})

test_that("separated data give finite estimates and ordered cut-points", {
  sep <- data.frame(x = 1:9, y = factor(rep(c("a", "b", "c"), each = 3)))
  for (type in c("mean", "median")) {
    fits <- list(biasReducedMultinom(y ~ x, data = sep, type = type),
                 biasReducedAdjacent(y ~ x, data = sep, type = type),
                 biasReducedAdjacent(y ~ x, data = sep, type = type, parallel = TRUE),
                 biasReducedOrdinal(y ~ x, data = sep, type = type),
                 biasReducedOrdinal(y ~ x, data = sep, type = type, link = "probit"))
    for (fit in fits) {
      expect_true(fit$converged)
      expect_true(all(is.finite(fit$theta)))
      expect_true(all(is.finite(vcov(fit))))
    }
    expect_true(all(diff(fits[[4]]$zeta) > 0))
    expect_true(all(diff(fits[[5]]$zeta) > 0))
  }
  expect_warning(biasReducedOrdinal(y ~ x, data = sep, type = "ML"), "infinite")
  expect_warning(biasReducedMultinom(y ~ x, data = sep, type = "ML"), "infinite")
})

test_that("weights count observations; zero weights, patterns and count matrices change nothing", {
  d <- catData()
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  zero <- rbind(d, transform(d[1:5, ], x = x + 10, w = 0))
  for (name in c("multinom", "parallel", "logit")) for (type in c("mean", "median")) {
    mod <- catModels[[name]]
    fw <- mod$fit(d, weighted = TRUE, type = type)
    expect_equal(fw$theta, mod$fit(long, type = type)$theta, tolerance = 1e-8)
    fz <- mod$fit(zero, weighted = TRUE, type = type)
    expect_equal(fz$theta, fw$theta, tolerance = 1e-10)
    expect_equal(nrow(fitted(fz)), nrow(zero))
    expect_equal(nobs(fw), sum(d$w))
  }
  counts <- as.data.frame.matrix(xtabs(w ~ interaction(x, f, drop = TRUE) + y, d))
  key <- unique(d[c("x", "f")])
  rownames(key) <- interaction(key$x, key$f, drop = TRUE)
  key <- key[rownames(counts), ]
  key$Y <- as.matrix(counts)
  fm <- biasReducedMultinom(Y ~ x + f, data = key)
  expect_equal(fm$coefficients, biasReducedMultinom(y ~ x + f, data = d, weights = w)$coefficients,
               tolerance = 1e-8)
  expect_equal(fm$patterns, nrow(key))
})

test_that("aliased columns are NA, as in glm(), and unused response levels are dropped", {
  d <- catData()
  d$x2 <- 2 * d$x
  fits <- list(biasReducedMultinom(y ~ x + x2 + f, data = d),
               biasReducedAdjacent(y ~ x + x2 + f, data = d),
               biasReducedOrdinal(y ~ x + x2 + f, data = d))
  ref <- list(biasReducedMultinom(y ~ x + f, data = d), biasReducedAdjacent(y ~ x + f, data = d),
              biasReducedOrdinal(y ~ x + f, data = d))
  for (i in seq_along(fits)) {
    th <- fits[[i]]$theta
    expect_true(all(is.na(th[grepl("x2", names(th))])))
    expect_equal(th[!is.na(th)], ref[[i]]$theta, tolerance = 1e-10)
    expect_equal(fits[[i]]$rank, length(ref[[i]]$theta))
    expect_true(all(is.na(vcov(fits[[i]])[grepl("x2", names(th)), ])))
    expect_equal(vcov(fits[[i]], complete = FALSE), vcov(ref[[i]]), tolerance = 1e-8,
                 ignore_attr = TRUE)
  }
  d$y4 <- factor(d$y, levels = c("lo", "none", "mid", "hi"))
  expect_message(f4 <- biasReducedOrdinal(y4 ~ x + f, data = d), "'none'")
  expect_equal(f4$theta, ref[[3]]$theta, tolerance = 1e-10, ignore_attr = TRUE)
  expect_identical(names(f4$zeta), c("lo|mid", "mid|hi"))
  expect_message(m4 <- biasReducedMultinom(y4 ~ x + f, data = d), "dropping")
  expect_identical(colnames(fitted(m4)), c("lo", "mid", "hi"))
})

test_that("predict, summary, vcov, logLik and AIC agree with the fit", {
  d <- catData()
  nd <- d[c(3, 1, 7), c("x", "f")]
  for (name in c("multinom", "adjacent", "parallel", "logit")) {
    fit <- catModels[[name]]$fit(d)
    P <- predict(fit, nd)
    expect_equal(unname(P), unname(fitted(fit)[c(3, 1, 7), ]), tolerance = 1e-12)
    expect_equal(rowSums(fitted(fit)), rep(1, nrow(d)), ignore_attr = TRUE)
    cls <- predict(fit, nd, type = "class")
    expect_identical(as.character(cls), c("lo", "mid", "hi")[max.col(P, "first")])
    expect_equal(dim(predict(fit, nd, type = "link")), c(3L, 2L))
    s <- summary(fit)$coefficients
    expect_equal(s[, "Std. Error"], sqrt(diag(vcov(fit))))
    expect_equal(s[, "Pr(>|z|)"], 2 * pnorm(-abs(s[, 1] / s[, 2])))
    expect_equal(AIC(fit), -2 * fit$loglik + 2 * length(fit$theta))
    expect_output(print(fit), "Type of estimator: mean")
    expect_output(print(summary(fit)), "Std. Error")
  }
  mn <- biasReducedMultinom(y ~ x + f, data = d)
  expect_equal(predict(mn, nd, type = "link"),
               log(predict(mn, nd)[, -1] / predict(mn, nd)[, 1]), tolerance = 1e-10)
  od <- biasReducedOrdinal(y ~ x + f, data = d)
  expect_equal(unname(plogis(predict(od, nd, type = "link"))),
               unname(t(apply(predict(od, nd), 1, cumsum))[, 1:2]), tolerance = 1e-10)
  # the inverse of the expected information, enumerated
  th <- unname(od$theta)
  lp <- catModels$logit$logpi(d)
  e <- diag(1e-5, length(th))
  u <- lapply(seq_along(th), function(s) (lp(th + e[, s]) - lp(th - e[, s])) / 2e-5)
  w <- exp(lp(th))
  Fi <- outer(seq_along(th), seq_along(th), Vectorize(function(s, t) sum(w * u[[s]] * u[[t]])))
  expect_equal(unname(solve(vcov(od))), Fi, tolerance = 1e-6)
})

test_that("arguments are checked at the boundary, naming them", {
  d <- catData()
  expect_error(biasReducedMultinom(y ~ x, data = d, type = "jeffreys"), "'type'")
  expect_error(biasReducedMultinom(y ~ x, data = d, type = "bogus"), "'type'")
  expect_error(biasReducedMultinom(y ~ x, data = d, ref = "none"), "'ref'")
  expect_error(biasReducedMultinom(y ~ x, data = d, ref = 4), "'ref'")
  expect_error(biasReducedMultinom(y ~ x, data = d, epsilon = -1), "'epsilon'")
  expect_error(biasReducedMultinom(y ~ x, data = d, weights = -w), "'weights'")
  expect_error(biasReducedMultinom("y ~ x", data = d), "'formula'")
  expect_error(biasReducedAdjacent(y ~ x, data = d, parallel = NA), "'parallel'")
  expect_error(biasReducedOrdinal(y ~ x, data = d, link = "log"), "'link'")
  expect_error(biasReducedOrdinal(y ~ x, data = d, maxit = 0), "'maxit'")
  expect_error(biasReducedMultinom(factor(rep("a", 40)) ~ x, data = d), "two categories")
  expect_error(biasReducedMultinom(y ~ x, data = d, offset = cbind(x, x, x)), "'offset'")
  expect_error(biasReducedAdjacent(y ~ x, data = d, offset = cbind(x, x, x)), "'offset'")
  expect_error(biasReducedOrdinal(y ~ x, data = d, offset = cbind(x, x)), "'offset'")
  expect_error(biasReducedOrdinal(y ~ x + offset(x / 0), data = d), "'offset'")
})

# Offsets on data whose covariates repeat: rows with equal covariates but
# different offsets are different patterns.
offsetData <- function() {
  d <- catData(50, seed = 21)
  d$x <- round(d$x)
  d$o <- runif(nrow(d), -1, 1)
  d$o2 <- runif(nrow(d), -1, 1)
  d
}

offsetModels <- list(
  multinom = list(fit = function(d, ...) biasReducedMultinom(y ~ x + f, data = d, offset = o, ...),
                  logpi = function(d) logpiBaseline(model.matrix(~ x + f, d), 3L, d$o),
                  theta = function(fit) as.vector(t(fit$coefficients))),
  multinomMatrix = list(
    fit = function(d, ...) biasReducedMultinom(y ~ x + f + offset(cbind(o, o2)), data = d, ...),
    logpi = function(d) logpiBaseline(model.matrix(~ x + f, d), 3L, cbind(d$o, d$o2)),
    theta = function(fit) as.vector(t(fit$coefficients))),
  adjacent = list(fit = function(d, ...) biasReducedAdjacent(y ~ x + f, data = d, offset = o, ...),
                  logpi = function(d) logpiAdjacent(model.matrix(~ x + f, d), 3L, O = d$o),
                  theta = function(fit) unname(fit$coefficients)),
  parallelMatrix = list(
    fit = function(d, ...) biasReducedAdjacent(y ~ x + f, data = d, offset = cbind(o, o2),
                                               parallel = TRUE, ...),
    logpi = function(d) logpiAdjacent(model.matrix(~ x + f, d), 3L, TRUE, cbind(d$o, d$o2)),
    theta = function(fit) unname(fit$coefficients)),
  logit = list(fit = function(d, ...) biasReducedOrdinal(y ~ x + f + offset(o), data = d, ...),
               logpi = function(d) logpiCumulative(model.matrix(~ x + f, d)[, -1], 3L, o = d$o),
               theta = function(fit) unname(fit$theta)),
  probit = list(fit = function(d, ...) biasReducedOrdinal(y ~ x + f, data = d, offset = o,
                                                          link = "probit", ...),
                logpi = function(d) logpiCumulative(model.matrix(~ x + f, d)[, -1], 3L, pnorm, d$o),
                theta = function(fit) unname(fit$theta))
)

test_that("with offsets, every type solves its equations on the rows, as enumerated or optim() finds", {
  d <- offsetData()
  Y <- countsOf(d$y)
  for (name in names(offsetModels)) {
    mod <- offsetModels[[name]]
    lp <- mod$logpi(d)
    ml <- mod$fit(d, type = "ML")
    opt <- optim(mod$theta(ml) + 0.1, function(t) -sum(Y * lp(t)), method = "BFGS",
                 control = list(reltol = 1e-14, maxit = 1000))
    expect_equal(mod$theta(ml), opt$par, tolerance = 1e-4, info = name)
    expect_equal(ml$loglik, sum(Y * lp(mod$theta(ml))), tolerance = 1e-10, info = name)
    # no two rows share covariates and offsets
    expect_equal(ml$patterns, nrow(d), info = name)
    for (type in c("mean", "median")) {
      fit <- mod$fit(d, type = type)
      expect_true(fit$converged, info = paste(name, type))
      expect_lt(max(abs(enumAdjustedScore(mod$theta(fit), lp, Y, type))), 1e-5)
    }
  }
})

test_that("a constant offset shifts the cut-points, or the intercepts, by exactly itself", {
  d <- catData()
  for (type in c("ML", "mean", "median", "correction")) {
    od <- biasReducedOrdinal(y ~ x + f, data = d, type = type)
    os <- biasReducedOrdinal(y ~ x + f, data = d, type = type, offset = rep(0.7, nrow(d)))
    expect_equal(os$zeta, od$zeta + 0.7, tolerance = 1e-8, info = type)
    expect_equal(os$coefficients, od$coefficients, tolerance = 1e-8, info = type)
    expect_equal(fitted(os), fitted(od), tolerance = 1e-8)
    mn <- biasReducedMultinom(y ~ x + f, data = d, type = type)
    ms <- biasReducedMultinom(y ~ x + f, data = d, type = type,
                              offset = cbind(rep(0.5, nrow(d)), -1.5))
    expect_equal(ms$coefficients[, 1], mn$coefficients[, 1] - c(0.5, -1.5), tolerance = 1e-8)
    expect_equal(ms$coefficients[, -1], mn$coefficients[, -1], tolerance = 1e-8)
    ac <- biasReducedAdjacent(y ~ x + f, data = d, type = type, parallel = TRUE)
    as <- biasReducedAdjacent(y ~ x + f, data = d, type = type, parallel = TRUE,
                              offset = cbind(rep(0.5, nrow(d)), -1.5))
    expect_equal(as$coefficients, ac$coefficients - c(0.5, -1.5, 0, 0, 0), tolerance = 1e-8,
                 info = type)
  }
})

test_that("predict() evaluates the offsets in newdata", {
  d <- offsetData()
  rows <- c(4, 1, 9)
  for (name in names(offsetModels)) {
    fit <- offsetModels[[name]]$fit(d)
    expect_equal(predict(fit, d[rows, ]), fitted(fit)[rows, ], tolerance = 1e-10,
                 ignore_attr = TRUE, info = name)
    expect_equal(predict(fit, d[rows, ], type = "link"), predict(fit, type = "link")[rows, ],
                 tolerance = 1e-10, ignore_attr = TRUE, info = name)
  }
  mn <- offsetModels$multinom$fit(d)
  lk <- predict(mn, d[rows, ], type = "link")
  expect_equal(unname(lk), unname(log(fitted(mn)[rows, -1] / fitted(mn)[rows, 1])),
               tolerance = 1e-10)
})
