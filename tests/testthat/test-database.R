# Fits of a table in SQLite against the same fit of the rows in memory.

sqliteTable <- function(d, name = "rows") {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, name, d)
  con
}

test_that("a table's fit in the database is the fit of its rows in memory", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  set.seed(31)
  n <- 3000
  d <- data.frame(dose = sample(c("low", "mid", "high"), n, TRUE), site = sample(1:4, n, TRUE),
                  arm = sample(c("a", "b"), n, TRUE), t = sample(c(1, 2, 5), n, TRUE),
                  w = sample(1:3, n, TRUE))
  d$event <- rbinom(n, 1, plogis(-2 + (d$dose == "high") + 0.2 * d$site))
  d$count <- rpois(n, d$t * exp(-1 + 0.3 * (d$arm == "b")))
  d$k <- rbinom(n, d$w, 0.3)
  d$prop <- d$k / d$w
  con <- sqliteTable(d)
  on.exit(DBI::dbDisconnect(con))
  cases <- list(
    list(f = event ~ dose + site, family = binomial(), weights = NULL),
    list(f = event ~ dose * arm, family = binomial("probit"), weights = NULL),
    list(f = prop ~ dose + site, family = binomial(), weights = "w"),
    list(f = count ~ arm + dose + offset(log(t)), family = poisson(), weights = NULL),
    list(f = count ~ arm + site, family = poisson(), weights = "w"))
  for (cs in cases) {
    for (type in c("mean", "median", "ML")) {
      info <- paste(deparse(cs$f), cs$family$link, type)
      db <- biasReducedDB(cs$f, cs$family, con, "rows", weights = cs$weights, type = type)
      mem <- if (is.null(cs$weights))
        glm(cs$f, cs$family, d, method = "biasReducedFit", type = type)
      else glm(cs$f, cs$family, d, weights = d[[cs$weights]], method = "biasReducedFit",
               type = type)
      expect_equal(coef(db), coef(mem), tolerance = 1e-8, info = info)
      expect_equal(sqrt(diag(vcov(db))), sqrt(diag(vcov(mem))), tolerance = 1e-8, info = info)
      for (f in list(deviance, AIC, BIC, nobs, df.residual, function(m) m$null.deviance,
                     function(m) m$df.null))
        expect_equal(f(db), f(mem), tolerance = 1e-8, info = info)
      expect_equal(as.numeric(logLik(db)), as.numeric(logLik(mem)), tolerance = 1e-8)
      expect_equal(db$rows, n)
      nd <- d[1:5, ]
      expect_equal(predict(db, nd), predict(mem, nd), tolerance = 1e-8, info = info)
    }
  }
  # the intervals of the rows, too
  db <- biasReducedDB(event ~ dose + site, binomial, con, "rows")
  mem <- glm(event ~ dose + site, binomial, d, method = "biasReducedFit")
  expect_equal(confint(db, "site"), confint(mem, "site"), tolerance = 1e-6)
  expect_lt(db$combinations, 30)
  expect_match(db$sql, "GROUP BY")
})

test_that("NULL rows are left out with a message; bad input is named", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  set.seed(2)
  d <- data.frame(g = sample(c("u", "v"), 200, TRUE), x = sample(1:3, 200, TRUE))
  d$y <- rbinom(200, 1, 0.4)
  d$g[c(3, 9)] <- NA
  d$x[9] <- NA
  d$s <- letters[1:2]
  con <- sqliteTable(d)
  on.exit(DBI::dbDisconnect(con))
  expect_message(db <- biasReducedDB(y ~ g + x, binomial, con, "rows"),
                 "2 rows with NULL in a used column left out")
  mem <- glm(y ~ g + x, binomial, d, method = "biasReducedFit")
  expect_equal(coef(db), coef(mem), tolerance = 1e-8)
  expect_equal(nobs(db), 198)
  DBI::dbWriteTable(con, "empty", d[0, ])
  cases <- list(
    list(quote(biasReducedDB(y ~ z, binomial, con, "rows")), "column 'z' not in table 'rows'"),
    list(quote(biasReducedDB(y ~ x, binomial, con, "nothing")), "no table 'nothing'"),
    list(quote(biasReducedDB(y ~ x, gaussian, con, "rows")), "'family' must be binomial or poisson"),
    list(quote(biasReducedDB(s ~ x, binomial, con, "rows")), "response 's' must be a numeric"),
    list(quote(biasReducedDB(y ~ x, binomial, con, "empty")), "no rows without NULL"),
    list(quote(biasReducedDB(y ~ x, binomial, "con", "rows")), "'con' must be a valid DBI"),
    list(quote(biasReducedDB(y ~ x, binomial, con, "rows", weights = 2)), "'weights' must be NULL"),
    list(quote(biasReducedDB(y ~ ., binomial, con, "rows")), "'formula' must name its columns"),
    list(quote(biasReducedDB(cbind(y, 1 - y) ~ x, binomial, con, "rows")),
         "response must be one column"),
    list(quote(anova(db)), "anova\\(\\) of a fit in a database is not available"),
    list(quote(drop1(db)), "drop1\\(\\) of a fit in a database"))
  for (cs in cases)
    expect_error(suppressMessages(eval(cs[[1]])), cs[[2]], info = deparse(cs[[1]]))
})
