INSERT INTO [a]]b] ([id], [name], [ok], [tags]) VALUES
(1, N'x', 1, N'[1,2]'),
(2, NULL, 0, NULL);
